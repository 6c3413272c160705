#include "app/limited_line_edit.h"

#include <QApplication>

namespace quill {

CLimitedLineEdit::CLimitedLineEdit(QWidget* parent, int limit) : QLineEdit(parent), limit_(limit) {
    // textEdited (operator edits only) is emitted before textChanged, so `before_` still holds
    // the text from before the edit when OnEdited looks at it.
    connect(this, &QLineEdit::textEdited, this, &CLimitedLineEdit::OnEdited);
    connect(this, &QLineEdit::textChanged, this, [this] { before_ = text(); });
}

void CLimitedLineEdit::OnEdited(const QString& edited) {
    if (edited.size() <= limit_ || edited.size() <= before_.size()) {
        return;
    }
    const auto grown = edited.size() - before_.size();
    const int cursor = cursorPosition() - static_cast<int>(grown);
    setText(before_);
    setCursorPosition(qMax(0, cursor));
    QApplication::beep();
}

}  // namespace quill
