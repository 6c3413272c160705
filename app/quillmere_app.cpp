#include "app/quillmere_app.h"

#include <QEvent>

#include <exception>
#include <new>
#include <system_error>

#include "app/app_icon.h"
#include "app/dialog_units.h"
#include "app/frame_style.h"
#include "app/message_box.h"
#include "app/quillmere_dlg.h"

namespace quill {
namespace {

QString Describe(const char* what) {
    const QString text = QString::fromLocal8Bit(what != nullptr ? what : "");
    return text.trimmed().isEmpty() ? kInternalErrorText : text;
}

bool IsPaint(const QEvent* event) {
    switch (event->type()) {
        case QEvent::Paint:
        case QEvent::UpdateRequest:
        case QEvent::UpdateLater:
            return true;
        default:
            return false;
    }
}

}  // namespace

CQuillmereApp::CQuillmereApp(int& argc, char** argv) : QApplication(argc, argv) {
    UseFrameStyle(*this);
    setFont(DialogFont());  // message boxes and the file dialog show the Chinese texts too
    setWindowIcon(AppIcon(kWindowIconSizes));
}

CQuillmereApp::~CQuillmereApp() = default;

bool CQuillmereApp::InitInstance() {
    // The toolkit needs no common-control, sockets or component layer started on this platform;
    // the QApplication constructor has done all the toolkit's own start-up.
    {
        CQuillmereDlg dialog;
        dialog.exec();  // how it was closed is not looked at
    }
    return false;
}

int CQuillmereApp::ExitInstance() {
    return 0;
}

bool CQuillmereApp::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
        if (!IsPaint(event)) {
            ShowMessageBox(activeWindow(), QMessageBox::Warning, kInternalErrorText,
                           Qt::ApplicationModal);
        }
    } catch (const std::system_error& error) {
        if (!IsPaint(event)) {
            const char* what = error.what();
            const QString text =
                Describe(what != nullptr && *what != '\0' ? what : error.code().message().c_str());
            ShowMessageBox(activeWindow(), QMessageBox::Critical, text);
        }
    } catch (const std::exception& error) {
        if (!IsPaint(event)) {
            ShowMessageBox(activeWindow(), QMessageBox::Critical, Describe(error.what()));
        }
    } catch (...) {
        if (!IsPaint(event)) {
            ShowMessageBox(activeWindow(), QMessageBox::Critical, kInternalErrorText);
        }
    }
    return false;
}

}  // namespace quill
