#include "app/credentials_dlg.h"

#include <QFormLayout>
#include <QPushButton>

#include "app/dialog_units.h"
#include "app/message_box.h"

namespace quill {

CCredentialsDlg::CCredentialsDlg(QWidget* parent, SettingsStore store)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      store_(std::move(store)),
      buttons_(QDialogButtonBox::Ok | QDialogButtonBox::Cancel) {
    setObjectName(QStringLiteral("IDD_CREDENTIALS"));
    setFont(DialogFont());
    setWindowTitle(QStringLiteral("Upgrade credentials"));

    const UpgradeCredentials current = store_.Load();
    user_.setObjectName(QStringLiteral("IDC_USER_NAME"));
    user_.setAccessibleName(QStringLiteral("User name"));
    user_.setMaxLength(static_cast<int>(kUserNameMax));
    user_.setText(QString::fromStdString(current.user()));

    password_.setObjectName(QStringLiteral("IDC_PASSWORD"));
    password_.setAccessibleName(QStringLiteral("Password"));
    password_.setEchoMode(QLineEdit::Password);  // masked; copy and drag are off in this mode
    password_.setMaxLength(static_cast<int>(kPasswordMax));
    password_.setText(QString::fromStdString(current.password()));

    reason_.setObjectName(QStringLiteral("IDC_REASON"));
    reason_.setTextFormat(Qt::PlainText);
    reason_.setWordWrap(true);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("User name (at most 12 ASCII characters):"), &user_);
    form->addRow(QStringLiteral("Password (at most 6 ASCII characters):"), &password_);
    form->addRow(&reason_);
    form->addRow(&buttons_);

    connect(&user_, &QLineEdit::textChanged, this, &CCredentialsDlg::Check);
    connect(&password_, &QLineEdit::textChanged, this, &CCredentialsDlg::Check);
    connect(&buttons_, &QDialogButtonBox::accepted, this, &CCredentialsDlg::accept);
    connect(&buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    Check();
}

void CCredentialsDlg::Check() {
    // toLatin1 would turn other characters into '?': check the UTF-8 bytes, which the checks
    // refuse for anything outside printable ASCII.
    std::string reason = UpgradeCredentials::CheckUserName(user_.text().toStdString());
    if (reason.empty()) {
        reason = UpgradeCredentials::CheckPassword(password_.text().toStdString());
    }
    reason_.setText(QString::fromStdString(reason));
    buttons_.button(QDialogButtonBox::Ok)->setEnabled(reason.empty());
}

void CCredentialsDlg::accept() {
    std::string why;
    const auto credentials =
        UpgradeCredentials::Make(user_.text().toStdString(), password_.text().toStdString(), &why);
    if (!credentials) {
        reason_.setText(QString::fromStdString(why));
        return;
    }
    if (!store_.Save(*credentials, &why)) {
        ShowMessageBox(this, QMessageBox::Warning, QString::fromStdString(why));
        return;
    }
    QDialog::accept();
}

}  // namespace quill
