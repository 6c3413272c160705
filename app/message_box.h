// Every message box of the window goes through ShowMessageBox: one OK button, the application
// name as title, owned by `owner` (modal to it), or application-modal without an owner.
//
// Tests install a sink that records each box instead of running its modal loop; production never
// installs one.
#pragma once

#include <functional>

#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QString>

namespace quill {

// The executable's file name without directory and extension ("quillmere").
QString ApplicationName();

inline const QString kInternalErrorText = QStringLiteral("出现内部应用程序错误。");

struct MessageRecord {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QPointer<QWidget> owner;
    Qt::WindowModality modality = Qt::WindowModal;
    QString detail;  // the informative text under the message: what was wrong, what is taken
};

using MessageSink = std::function<void(const MessageRecord&)>;

// The least width of a message box whose title is `title`, so that a title bar shows the title
// whole beside its buttons.
int MessageBoxMinimumWidth(const QFontMetrics& metrics, const QString& title);

// An empty sink restores the real message boxes.
void SetMessageSink(MessageSink sink);

void ShowMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                    Qt::WindowModality modality = Qt::WindowModal,
                    const QString& detail = QString());

}  // namespace quill
