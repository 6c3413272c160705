#include "app/ip_address_edit.h"

#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpressionValidator>

namespace quill {

CIpAddressEdit::CIpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    static const QRegularExpression digits(QStringLiteral("[0-9]{0,3}"));
    for (int i = 0; i < 4; ++i) {
        QLineEdit& field = fields_[static_cast<std::size_t>(i)];
        field.setParent(this);
        field.setFrame(false);
        field.setAlignment(Qt::AlignCenter);
        field.setValidator(new QRegularExpressionValidator(digits, &field));
        field.setObjectName(QStringLiteral("IDC_IP_ADDRESS_%1").arg(i + 1));
        field.setAccessibleName(QStringLiteral("IP Address field %1").arg(i + 1));
        field.installEventFilter(this);
        // The control is one tab stop: Tab enters the first field, the dot walks the others.
        field.setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        connect(&field, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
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

void CIpAddressEdit::MoveTo(int index) {
    if (index < 0 || index > 3) {
        return;
    }
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    field.setFocus(Qt::OtherFocusReason);
    field.selectAll();
}

void CIpAddressEdit::OnEdited(int index) {
    QLineEdit& field = fields_[static_cast<std::size_t>(index)];
    if (field.text().toInt() > 255) {
        field.setText(QStringLiteral("255"));
    }
    if (field.text().size() == 3 && field.cursorPosition() == 3) {
        MoveTo(index + 1);
    }
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        for (int i = 0; i < 4; ++i) {
            if (watched != &fields_[static_cast<std::size_t>(i)]) {
                continue;
            }
            const auto* key = static_cast<QKeyEvent*>(event);
            const QLineEdit& field = fields_[static_cast<std::size_t>(i)];
            if (key->text() == QLatin1String(".")) {
                MoveTo(i + 1);
                return true;
            }
            if (key->key() == Qt::Key_Backspace && field.cursorPosition() == 0 &&
                !field.hasSelectedText() && i > 0) {
                MoveTo(i - 1);
                return true;
            }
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
