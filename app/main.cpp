// quillmere: the window that loads new firmware into a UHF RFID reader.
#include "app/quillmere_app.h"

int main(int argc, char** argv) {
    quill::CQuillmereApp app(argc, argv);
    app.InitInstance();
    return app.ExitInstance();
}
