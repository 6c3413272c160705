#include "app/message_box.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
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

int MessageBoxMinimumWidth(const QFontMetrics& metrics, const QString& title) {
    // The title in a title-bar font up to a third larger, and room for an icon and three
    // buttons of a generous title bar.
    return metrics.horizontalAdvance(title) * 4 / 3 + 4 * 32;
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
    // A short text makes a narrow box, and the window manager then elides the title
    // ("qui…ere"): the box is kept wide enough for its title and the title bar's buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int width = MessageBoxMinimumWidth(box.fontMetrics(), record.title);
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.setWindowModality(record.modality);
    box.exec();
}

}  // namespace quill
