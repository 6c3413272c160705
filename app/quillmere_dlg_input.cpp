// The main window's input filter: during a run only a stop gets through; otherwise Enter and
// Escape do nothing, and the port box takes pasted text by its own rule.
#include "app/quillmere_dlg.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

namespace quill {
namespace {

bool IsOperatorInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

bool IsEnterOrEscape(const QKeyEvent& key) {
    switch (key.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            return true;
        default:
            break;
    }
    const QString text = key.text();
    return text.size() == 1 && (text.front() == QChar(13) || text.front() == QChar(27));
}

}  // namespace

bool CQuillmereDlg::BelongsToWindow(const QObject* object) const {
    for (auto* widget = qobject_cast<const QWidget*>(object); widget != nullptr;
         widget = widget->parentWidget()) {
        if (widget == this) {
            return true;
        }
        if (widget->isWindow()) {
            // A drop-down list belongs to its combo box; a menu, a message box, the About box
            // and the file dialog handle their keys themselves.
            if (widget->windowType() == Qt::Popup &&
                qobject_cast<const QMenu*>(widget) == nullptr) {
                continue;
            }
            return false;
        }
    }
    return false;
}

bool CQuillmereDlg::PasteIntoPort(const QString& text) {
    const std::optional<QString> port = PastedTcpPort(text);
    if (!port) {
        QApplication::beep();
        return true;
    }
    tcpPort_.insert(*port);
    return true;
}

bool CQuillmereDlg::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (discarding_ && IsOperatorInput(type)) {
        return true;  // arrived while a run held the window
    }
    if (running_ && IsOperatorInput(type) && BelongsToWindow(watched)) {
        // During a run the window takes no input but a stop: Escape asks the run to stop, and a
        // second Escape to stop at once. Everything else meant for the window is dropped here.
        if (type == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape && !key->isAutoRepeat()) {
                RequestStop();
            }
        }
        event->accept();
        return true;
    }
    if (watched == &tcpPort_ && tcpPort_.isEnabled()) {
        if (type == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
            return PasteIntoPort(QGuiApplication::clipboard()->text());
        }
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (type == QEvent::MouseButtonRelease && clipboard->supportsSelection()) {
                tcpPort_.setFocus(Qt::MouseFocusReason);
                PasteIntoPort(clipboard->text(QClipboard::Selection));
            }
            return true;
        }
    }
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease ||
         type == QEvent::ShortcutOverride) &&
        IsEnterOrEscape(*static_cast<QKeyEvent*>(event)) && BelongsToWindow(watched)) {
        return true;  // Enter and Escape do nothing in the main window
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace quill
