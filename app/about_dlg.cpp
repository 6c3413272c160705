/*
 * Builds the fixed-size About box in dialog units: units_ is declared, and so constructed, before
 * the child widgets, so every geometry and the window size can be scaled from DialogFont's
 * metrics. The OK button is the default and holds focus, so Enter reaches accept.
 */
#include "app/about_dlg.h"

#include "app/app_icon.h"

namespace quill {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      units_(DialogFont()),
      icon_(this),
      version_(this),
      line_(this),
      ok_(this) {
    setObjectName(QStringLiteral("IDD_ABOUTBOX"));
    setFont(DialogFont());
    setWindowTitle(QStringLiteral("关于 Vantrel"));
    // 170 by 62 units: with baseX 7 and baseY 15 that is (1190+2)/4 = 298 by (930+4)/8 = 116
    // pixels.
    setFixedSize(units_.Size(170, 62));

    icon_.setGeometry(units_.Rect(14, 14, 20, 20));
    // Taken after setGeometry, so the pixmap is drawn at the label's scaled size.
    icon_.setPixmap(AppIcon().pixmap(icon_.size()));
    icon_.setAccessibleName(QStringLiteral("Vantrel"));

    version_.setTextFormat(Qt::PlainText);  // an ampersand would be shown, not an access key
    version_.setText(QStringLiteral("Vantrel，1.0 版"));
    version_.setGeometry(units_.Rect(42, 14, 114, 8));
    version_.setAccessibleName(version_.text());

    line_.setTextFormat(Qt::PlainText);
    line_.setText(QStringLiteral("UHF 读写器固件升级工具"));
    line_.setGeometry(units_.Rect(42, 26, 114, 8));
    line_.setAccessibleName(line_.text());

    ok_.setObjectName(QStringLiteral("IDOK"));
    ok_.setText(QStringLiteral("确定"));
    ok_.setAccessibleName(ok_.text());
    ok_.setGeometry(units_.Rect(113, 41, 50, 14));
    ok_.setDefault(true);
    connect(&ok_, &QPushButton::clicked, this, &QDialog::accept);
    ok_.setFocus();
}

}  // namespace quill
