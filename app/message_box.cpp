#include "app/message_box.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace quill {
namespace {

MessageSink& Sink() {
    static MessageSink sink;
    return sink;
}

}  // namespace

QString ApplicationName() {
    const QStringList arguments = QCoreApplication::arguments();
    return arguments.isEmpty() ? QString() : QFileInfo(arguments.front()).completeBaseName();
}

void SetMessageSink(MessageSink sink) {
    Sink() = std::move(sink);
}

void ShowMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                    Qt::WindowModality modality, const QString& detail) {
    MessageRecord record{
        icon,  ApplicationName(), text, owner, owner != nullptr ? modality : Qt::ApplicationModal,
        detail};
    if (Sink()) {
        Sink()(record);
        return;
    }
    QMessageBox box(icon, record.title, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(detail);
    box.setWindowModality(record.modality);
    box.exec();
}

}  // namespace quill
