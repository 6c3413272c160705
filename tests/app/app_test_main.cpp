// Runs the window tests inside the real application object (its event dispatch catches the
// errors that escape handlers), on the offscreen platform, with a settings folder of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QByteArray>
#include <QtGlobal>
#include <filesystem>
#include <string>

#include "app/quillmere_app.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Credentials written by the tests never reach the operator's own settings.
    std::string config = "/tmp/quillmere-app-tests-XXXXXX";
    if (::mkdtemp(config.data()) == nullptr) {
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(config));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // nor the desktop's keyring

    ::testing::InitGoogleTest(&argc, argv);
    // The message boxes take their title from the executable's name.
    char name[] = "/usr/local/bin/quillmere";
    char* qtArgv[] = {name, nullptr};
    int qtArgc = 1;
    quill::CQuillmereApp app(qtArgc, qtArgv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
    return status;
}
