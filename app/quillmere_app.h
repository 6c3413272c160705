// The application object: readies the toolkit, runs the main window modally, and catches the
// errors that escape an event handler so the tool carries on.
//
// It reads no command line (Qt's own handling of argv aside). The environment it reads is the
// credentials store's (settings/settings_store.h): XDG_CONFIG_HOME and HOME for the settings and
// password files, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for the session bus and its
// Secret Service; Qt reads its own.
#pragma once

#include <QApplication>

namespace quill {

class CQuillmereApp : public QApplication {
    Q_OBJECT

  public:
    CQuillmereApp(int& argc, char** argv);
    ~CQuillmereApp() override;

    // The start-up hook: builds the main window, runs it modally and destroys it once closed.
    // Always false: no further message loop is to run.
    bool InitInstance();
    // The exit hook, run on every way out. The tool sets no exit status of its own: 0.
    int ExitInstance();

    // Dispatches every event; an exception that escapes a handler is reported in a message box
    // (or dropped, while painting) and the dispatch goes on.
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quill
