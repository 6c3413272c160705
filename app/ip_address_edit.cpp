#include "app/ip_address_edit.h"

#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpressionValidator>

namespace quill {
namespace {

// A field holds up to three digits. Text with dots is let through as intermediate so that a
// pasted address reaches OnEdited, which spreads it over the fields.
class CFieldValidator : public QValidator {
  public:
    explicit CFieldValidator(QObject* parent) : QValidator(parent) {}
    State validate(QString& input, int&) const override {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{0,3}$"));
        static const QRegularExpression dotted(QStringLiteral("^\\s*[0-9.]{1,40}\\s*$"));
        if (digits.match(input).hasMatch()) {
            return Acceptable;
        }
        if (input.contains(QLatin1Char('.')) && dotted.match(input).hasMatch()) {
            return Intermediate;
        }
        return Invalid;
    }
};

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
        field.setValidator(new CFieldValidator(&field));
        field.setObjectName(QStringLiteral("IDC_IP_ADDRESS_%1").arg(i + 1));
        field.setAccessibleName(QStringLiteral("IP Address field %1").arg(i + 1));
        field.installEventFilter(this);
        // The control is one tab stop: Tab enters the first field, the dot walks the others.
        field.setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        // textEdited (operator edits only) comes before textChanged, so before_ still holds the
        // text from before the edit when OnEdited runs.
        connect(&field, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
        connect(&field, &QLineEdit::textChanged, this,
                [this, i](const QString& text) { before_[i] = text; });
    }
    setFocusProxy(&fields_[0]);
}

void CIpAddressEdit::SetAddress(const std::array<std::uint8_t, 4>& address) {
    for (std::size_t i = 0; i < 4; ++i) {
        fields_[i].setText(QString::number(address[i]));
    }
}

std::array<std::uint8_t, 4> CIpAddressEdit::Address() const {
    std::array<std::uint8_t, 4> address{};
    for (std::size_t i = 0; i < 4; ++i) {
        const int value = fields_[i].text().toInt();  // "" reads as 0
        address[i] = static_cast<std::uint8_t>(qBound(0, value, 255));
    }
    return address;
}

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
    field.selectAll();
}

bool CIpAddressEdit::FillFromDotted(int index, const QString& text) {
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() > 4) {
        return false;
    }
    for (const QString& part : parts) {
        if (part.size() > 3) {
            return false;
        }
    }
    // A whole address fills all four fields wherever it was pasted.
    const int first = parts.size() == 4 ? 0 : index;
    if (first + parts.size() > 4) {
        return false;
    }
    for (int k = 0; k < parts.size(); ++k) {
        fields_[static_cast<std::size_t>(first + k)].setText(Clamped(parts[k]));
    }
    EnterField(static_cast<int>(first + parts.size() - 1));
    QLineEdit& last = fields_[static_cast<std::size_t>(first + parts.size() - 1)];
    last.deselect();
    last.end(false);
    return true;
}

void CIpAddressEdit::OnEdited(int index) {
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    const QString text = field.text();
    if (text.contains(QLatin1Char('.'))) {
        const QString before = before_[index];
        if (!FillFromDotted(index, text)) {
            field.setText(before);  // not an address: the paste is refused whole
        }
        return;
    }
    if (text.toInt() > 255) {
        field.setText(QStringLiteral("255"));
    }
    if (field.text().size() == 3 && field.cursorPosition() == 3 && index < 3) {
        EnterField(index + 1);
        autoEntered_ = index + 1;
    }
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    const int i = IndexOf(watched);
    if (i < 0) {
        return QFrame::eventFilter(watched, event);
    }
    if (event->type() == QEvent::MouseButtonPress) {
        autoEntered_ = -1;
    } else if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QLineEdit& field = fields_[static_cast<std::size_t>(i)];
        const bool justEntered = autoEntered_ == i;
        autoEntered_ = -1;
        if (key->text() == QLatin1String(".")) {
            if (!justEntered) {
                EnterField(i + 1);
            }
            return true;  // a dot is never typed into a field
        }
        if (key->key() == Qt::Key_Backspace && field.cursorPosition() == 0 &&
            !field.hasSelectedText() && i > 0) {
            QLineEdit& previous = fields_[static_cast<std::size_t>(i - 1)];
            previous.setFocus(Qt::OtherFocusReason);
            previous.deselect();
            previous.end(false);
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

int CIpAddressEdit::dotWidth() const {
    return fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2;
}

void CIpAddressEdit::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    const QRect inner = contentsRect();
    const int dot = dotWidth();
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
        painter.drawText(QRect(inner.left() + i * step - dot, inner.top(), dot, inner.height()),
                         Qt::AlignCenter, QStringLiteral("."));
    }
}

}  // namespace quill
