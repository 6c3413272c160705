/*
 * Lays four line edits inside a sunken frame and paints the three dots between them, so the frame
 * acts as one address control with one tab stop. Every field's events pass through eventFilter,
 * which hands key presses to HandleKey and tracks clicks in clickedInto_, while operator edits
 * reach OnEdited. Dotted text, whether typed or pasted, is spread over the fields by
 * FillFromDotted; any part above 255 becomes 255, with a beep and a tooltip from Clamp; and a
 * trailing port leaves through portPasted. before_ keeps each field's last text so that a refused
 * paste can be put back, and autoEntered_ remembers the field the cursor jumped to after a third
 * digit.
 */
#include "app/ip_address_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QToolTip>

namespace quill {
namespace {

// A field holds up to three digits. Text with dots is let through as intermediate so that a
// pasted address reaches OnEdited, which spreads it over the fields.
class CFieldValidator : public QValidator {
  public:
    explicit CFieldValidator(QObject* parent) : QValidator(parent) {}
    State validate(QString& input, int&) const override {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{0,3}$"));
        // Up to 40 digits and dots with an optional colon and port, with blanks around them;
        // FillFromDotted decides whether this is really an address.
        static const QRegularExpression dotted(
            QStringLiteral("^\\s*[0-9.]{1,40}(:[0-9]{0,5})?\\s*$"));
        if (digits.match(input).hasMatch()) {
            return Acceptable;
        }
        // Intermediate, not Acceptable: the field keeps the text and emits textEdited, and
        // OnEdited then either spreads it or puts back before_.
        if (input.contains(QLatin1Char('.')) && dotted.match(input).hasMatch()) {
            return Intermediate;
        }
        return Invalid;
    }
};

// A part above 255 becomes "255" and anything else passes unchanged: "300" gives "255", while "42"
// and "" stay as they are.
QString Clamped(const QString& digits) {
    return digits.toInt() > 255 ? QStringLiteral("255") : digits;
}

}  // namespace

CIpAddressEdit::CIpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    for (int i = 0; i < 4; ++i) {
        QLineEdit& field = fields_[static_cast<std::size_t>(i)];
        field.setParent(this);
        field.setFrame(false);
        field.setAlignment(Qt::AlignCenter);
        // Each validator is parented to its field, so it is destroyed with the field.
        field.setValidator(new CFieldValidator(&field));
        field.setObjectName(QStringLiteral("IDC_IP_ADDRESS_%1").arg(i + 1));
        field.setAccessibleName(QStringLiteral("IP Address field %1").arg(i + 1));
        field.installEventFilter(this);
        // The control is one tab stop: Tab enters the first field, the dot walks the others.
        field.setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        // textEdited (operator edits only) comes before textChanged, so before_ still holds the
        // text from before the edit when OnEdited runs.
        connect(&field, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
        // This runs for program changes too (SetAddress, FillFromDotted, a refused paste put
        // back), so before_ follows the shown text.
        connect(&field, &QLineEdit::textChanged, this,
                [this, i](const QString& text) { before_[i] = text; });
    }
    // Focus given to the control lands in the first field.
    setFocusProxy(&fields_[0]);
}

void CIpAddressEdit::SetAddress(const std::array<std::uint8_t, 4>& address) {
    for (std::size_t i = 0; i < 4; ++i) {
        // setText emits textChanged but not textEdited, so OnEdited, with its clamping and its
        // jump to the next field, does not run here.
        fields_[i].setText(QString::number(address[i]));
    }
}

std::array<std::uint8_t, 4> CIpAddressEdit::Address() const {
    std::array<std::uint8_t, 4> address{};
    for (std::size_t i = 0; i < 4; ++i) {
        const int value = fields_[i].text().toInt();  // "" reads as 0
        // qBound caps larger values, so a field holding "300" reads as 255 rather than wrapping to
        // 44.
        address[i] = static_cast<std::uint8_t>(qBound(0, value, 255));
    }
    return address;
}

// Maps a watched object back to its field index, or -1 for anything that is not one of the four
// fields.
int CIpAddressEdit::IndexOf(const QObject* object) const {
    for (int i = 0; i < 4; ++i) {
        if (object == &fields_[static_cast<std::size_t>(i)]) {
            return i;
        }
    }
    return -1;
}

void CIpAddressEdit::EnterField(int index) {
    if (index < 0 || index > 3) {
        return;
    }
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    field.setFocus(Qt::OtherFocusReason);
    // The field is selected whole, so the next digit typed replaces the part instead of adding to
    // it.
    field.selectAll();
}

bool CIpAddressEdit::FillFromDotted(int index, const QString& text) {
    QString address = text.trimmed();
    QString port;
    if (const auto colon = address.indexOf(QLatin1Char(':')); colon >= 0) {
        port = address.mid(colon + 1);
        address.truncate(colon);
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        // A port needs one to five digits and exactly three dots before it, so "10.0:80" is
        // refused.
        if (!digits.match(port).hasMatch() || address.count(QLatin1Char('.')) != 3) {
            return false;  // a port comes only after a whole address
        }
    }
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() > 4) {
        return false;
    }
    for (const QString& part : parts) {
        // Every check runs before any field is changed, so "1.2345" leaves all four fields as they
        // were.
        if (part.size() > 3) {
            return false;
        }
    }
    // A whole address fills all four fields wherever it was pasted.
    const int first = parts.size() == 4 ? 0 : index;
    // Fewer than four parts fill from the field pasted into: "7.8" at field 2 fills fields 2 and
    // 3, while at field 3 it would need a fifth field and is refused.
    if (first + parts.size() > 4) {
        return false;
    }
    bool clamped = false;
    for (int k = 0; k < parts.size(); ++k) {
        const QString value = Clamped(parts[k]);
        clamped = clamped || value != parts[k];
        fields_[static_cast<std::size_t>(first + k)].setText(value);
    }
    // The last field filled gets focus with the cursor at its end and no selection, so typing
    // carries on after the pasted text.
    EnterField(static_cast<int>(first + parts.size() - 1));
    QLineEdit& last = fields_[static_cast<std::size_t>(first + parts.size() - 1)];
    last.deselect();
    last.end(false);
    if (clamped) {
        Clamp(static_cast<int>(first + parts.size() - 1));
    }
    if (!port.isEmpty()) {
        // The port leaves the control only through this signal; the fields never hold it.
        emit portPasted(port);
    }
    return true;
}

void CIpAddressEdit::PasteInto(int index, const QString& text) {
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    // Surrounding blanks are dropped, and blank text is ignored without a beep.
    const QString pasted = text.trimmed();
    if (pasted.isEmpty()) {
        return;
    }
    // Any dot or colon makes this an address attempt, so "80:" or "1.2.3.4.5" beep and leave every
    // field unchanged.
    if (pasted.contains(QLatin1Char('.')) || pasted.contains(QLatin1Char(':'))) {
        if (!FillFromDotted(index, pasted)) {
            QApplication::beep();  // not an address: the paste is refused whole
        }
        return;
    }
    // Letters, or four or more digits without a dot, are refused with a beep.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
    if (!digits.match(pasted).hasMatch()) {
        QApplication::beep();
        return;
    }
    // One to three digits replace the field; "300" is set and then replaced by "255" with Clamp's
    // notice.
    field.setText(pasted);
    field.end(false);
    if (pasted.toInt() > 255) {
        field.setText(QStringLiteral("255"));
        Clamp(index);
    }
}

void CIpAddressEdit::Clamp(int index) {
    // The field already shows 255; say why, so the operator sees the address that will be used.
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    // A beep, and a tooltip just below the field's left edge, tied to the field.
    QApplication::beep();
    QToolTip::showText(field.mapToGlobal(QPoint(0, field.height())),
                       QStringLiteral("Each part of the address is a number from 0 to 255."),
                       &field);
}

void CIpAddressEdit::OnEdited(int index) {
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    const QString text = field.text();
    // Dotted text gets here only through the validator's Intermediate case.
    if (text.contains(QLatin1Char('.'))) {
        const QString before = before_[index];
        if (!FillFromDotted(index, text)) {
            // setText triggers textChanged, so before_ is reset to the restored text as well.
            field.setText(before);  // not an address: the paste is refused whole
        }
        return;
    }
    // For example, "260" becomes "255".
    const bool clamped = text.toInt() > 255;
    if (clamped) {
        field.setText(QStringLiteral("255"));
    }
    // A third digit typed at the end moves on to the next field, so "192" in field 0 enters field
    // 1; autoEntered_ then lets HandleKey swallow a dot typed right after, so that dot does not
    // skip a further field.
    if (field.text().size() == 3 && field.cursorPosition() == 3 && index < 3) {
        EnterField(index + 1);
        autoEntered_ = index + 1;
    }
    if (clamped) {
        Clamp(index);  // after the move: a change of focus would hide the tooltip at once
    }
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    const int i = IndexOf(watched);
    if (i < 0) {
        return QFrame::eventFilter(watched, event);
    }
    QLineEdit& field = fields_[static_cast<std::size_t>(i)];
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            // Any click ends the dot-after-jump allowance.
            autoEntered_ = -1;
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The press is swallowed so that the field does not paste the selection itself; the
            // release pastes through PasteInto, which checks the text.
            if (mouse->button() == Qt::MiddleButton) {
                return true;  // the release pastes
            }
            if (mouse->button() != Qt::LeftButton) {
                // Only a left click that gave focus selects the field on release.
                clickedInto_ = -1;
            }
            break;
        }
        case QEvent::FocusIn:
            // The focus comes before the press that gave it reaches the field.
            clickedInto_ =
                static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason ? i : -1;
            break;
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::MiddleButton) {
                QClipboard* clipboard = QGuiApplication::clipboard();
                // Where there is no primary selection, middle-click does nothing; a disabled
                // control takes no paste either.
                if (clipboard->supportsSelection() && isEnabled()) {
                    field.setFocus(Qt::MouseFocusReason);
                    PasteInto(i, clipboard->text(QClipboard::Selection));
                }
                return true;
            }
            if (mouse->button() == Qt::LeftButton && clickedInto_ == i) {
                clickedInto_ = -1;
                // A drag that selected text keeps its selection; a plain click lets the field
                // place its cursor first, and then everything is selected.
                if (!field.hasSelectedText()) {
                    const bool handled = QFrame::eventFilter(watched, event);
                    field.selectAll();  // clicked into from outside: typing replaces the part
                    return handled;
                }
            }
            break;
        }
        case QEvent::KeyPress:
            // Keys that HandleKey takes are consumed; all others reach the field normally.
            if (HandleKey(i, *static_cast<QKeyEvent*>(event))) {
                return true;
            }
            break;
        default:
            break;
    }
    return QFrame::eventFilter(watched, event);
}

bool CIpAddressEdit::HandleKey(int i, const QKeyEvent& key) {
    QLineEdit& field = fields_[static_cast<std::size_t>(i)];
    // This is read and cleared at every key, so only the key right after an automatic jump counts
    // as just entered.
    const bool justEntered = autoEntered_ == i;
    autoEntered_ = -1;
    const int cursor = field.cursorPosition();
    const int length = static_cast<int>(field.text().size());
    // Arrow keys may carry the keypad modifier; Shift, Ctrl, Alt and Meta make them select or
    // jump by words, which stays the field's own business.
    const bool plain =
        !field.hasSelectedText() && (key.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                                        Qt::AltModifier | Qt::MetaModifier)) == 0;
    if (key.text() == QLatin1String(".")) {
        // After an automatic jump the dot has already been acted on; otherwise it enters the next
        // field, and in the last field nothing happens because EnterField ignores index 4.
        if (!justEntered) {
            EnterField(i + 1);
        }
        return true;  // a dot is never typed into a field
    }
    // The paste shortcut goes through PasteInto instead of the field, so the pasted text is
    // checked and spread as a whole.
    if (key.matches(QKeySequence::Paste)) {
        PasteInto(i, QGuiApplication::clipboard()->text());
        return true;
    }
    auto walkTo = [this](int index, bool atEnd) {
        QLineEdit& next = fields_[static_cast<std::size_t>(index)];
        next.setFocus(Qt::OtherFocusReason);
        next.deselect();
        next.setCursorPosition(atEnd ? static_cast<int>(next.text().size()) : 0);
        return true;
    };
    switch (key.key()) {
        // Backspace at the start of a field steps back to the end of the previous one instead of
        // deleting across the dot; the next Backspace then deletes there.
        case Qt::Key_Backspace:
        case Qt::Key_Left:
            if (plain && cursor == 0 && i > 0) {
                return walkTo(i - 1, true);
            }
            return false;
        case Qt::Key_Right:
            if (plain && cursor == length && i < 3) {
                return walkTo(i + 1, false);
            }
            return false;
        case Qt::Key_Home:
            // Home at the start of a later field jumps to field 0; End at the end of an earlier
            // field jumps to the end of field 3.
            if (plain && cursor == 0 && i > 0) {
                return walkTo(0, false);
            }
            return false;
        case Qt::Key_End:
            if (plain && cursor == length && i < 3) {
                return walkTo(3, true);
            }
            return false;
        default:
            break;
    }
    const QString typed = key.text();
    if (typed.size() == 1 && typed.front().isDigit() && !field.hasSelectedText() && length >= 3) {
        // A full field takes no fourth digit: at its end the digit goes on into the next field,
        // elsewhere it starts this field afresh.
        if (cursor == length && i < 3) {
            // Example: field 0 holds "192" with the cursor at its end; typing 1 enters field 1
            // with its text selected, and the resent key replaces that text with "1".
            EnterField(i + 1);
            QLineEdit& next = fields_[static_cast<std::size_t>(i + 1)];
            QKeyEvent again(QEvent::KeyPress, key.key(), key.modifiers(), typed);
            QApplication::sendEvent(&next, &again);
        } else {
            // With the cursor inside the field, "192" followed by 5 becomes "5". Both resent keys
            // meet a selection, so this branch does not run again for them.
            field.selectAll();
            QKeyEvent again(QEvent::KeyPress, key.key(), key.modifiers(), typed);
            QApplication::sendEvent(&field, &again);
        }
        return true;
    }
    return false;
}

int CIpAddressEdit::dotWidth() const {
    // Two pixels of room are added around the dot glyph.
    return fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2;
}

void CIpAddressEdit::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    const QRect inner = contentsRect();
    const int dot = dotWidth();
    // Example: contents 130 wide with a 5-pixel dot give a step of 32, three fields 27 wide, and a
    // last field of 34 that takes the remainder of the division.
    const int step = inner.width() / 4;
    for (int i = 0; i < 4; ++i) {
        const int width = i < 3 ? step - dot : inner.width() - 3 * step;
        fields_[static_cast<std::size_t>(i)].setGeometry(inner.left() + i * step, inner.top(),
                                                         width, inner.height());
    }
}

void CIpAddressEdit::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const QRect inner = contentsRect();
    const int dot = dotWidth();
    const int step = inner.width() / 4;
    for (int i = 1; i < 4; ++i) {
        // Each dot is drawn in the dot-wide gap that resizeEvent left at the end of fields 0 to 2.
        painter.drawText(QRect(inner.left() + i * step - dot, inner.top(), dot, inner.height()),
                         Qt::AlignCenter, QStringLiteral("."));
    }
}

}  // namespace quill
