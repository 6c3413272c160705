#include "app/credentials_dlg.h"

#include <QApplication>
#include <QFormLayout>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>

#include "app/dialog_units.h"
#include "app/message_box.h"

namespace quill {
namespace {

// The UTF-8 bytes of the text: the checks refuse anything outside printable ASCII, which
// toLatin1 would have turned into '?' instead.
std::string Bytes(const QString& text) {
    return text.toStdString();
}

// Shows `reason` under its field, or hides the line when there is none.
void Show(QLabel& label, const std::optional<std::string>& reason) {
    const QString text = QString::fromStdString(reason.value_or(std::string()));
    if (text == label.text() && label.isVisibleTo(label.window()) == reason.has_value()) {
        return;
    }
    label.setText(text);
    label.setVisible(reason.has_value());
    // The dialog grows (or shrinks) to the height its wrapped lines need at its width, so a
    // reason that appears never runs into the line below it.
    if (QLayout* layout = label.window()->layout()) {
        layout->activate();
    }
    label.window()->adjustSize();
}

}  // namespace

// Refuses an edit whose result the check refuses for any reason but emptiness: QLineEdit then
// undoes the edit whole, so a paste past the limit is never cut down to fit.
class CCheckedField::Validator : public QValidator {
  public:
    explicit Validator(CCheckedField& field) : QValidator(&field), field_(field) {}
    State validate(QString& input, int&) const override {
        if (input.isEmpty()) {
            return Intermediate;  // shown, and OK disabled, but never undone
        }
        const CredentialCheck why = field_.check_(Bytes(input));
        if (why.ok()) {
            return Acceptable;
        }
        field_.Refused(why);
        return Invalid;
    }

  private:
    CCheckedField& field_;
};

CCheckedField::CCheckedField(QWidget* parent, Check check, QLabel& reason)
    : QLineEdit(parent), check_(std::move(check)), reason_(reason) {
    setValidator(new Validator(*this));
    connect(this, &QLineEdit::textChanged, this, [this] {
        Show(reason_, CredentialText(Problem()));
        emit validityChanged();
    });
}

CredentialCheck CCheckedField::Problem() const {
    return check_(Bytes(text()));
}

void CCheckedField::Refused(const CredentialCheck& why) {
    Show(reason_, CredentialText(why));
    QApplication::beep();
}

CCredentialsDlg::CCredentialsDlg(QWidget* parent, SettingsStore store)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      store_(std::move(store)),
      userReason_(this),
      passwordReason_(this),
      user_(this, &UpgradeCredentials::CheckEnteredUserName, userReason_),
      password_(this, &UpgradeCredentials::CheckPassword, passwordReason_),
      notice_(this),
      buttons_(QDialogButtonBox::Ok | QDialogButtonBox::Cancel) {
    setObjectName(QStringLiteral("IDD_CREDENTIALS"));
    setFont(DialogFont());
    setWindowTitle(QStringLiteral("Upgrade credentials"));

    const SettingsResult loaded = store_.Load();
    const UpgradeCredentials& current = loaded.credentials;
    user_.setObjectName(QStringLiteral("IDC_USER_NAME"));
    user_.setAccessibleName(QStringLiteral("User name"));
    password_.setObjectName(QStringLiteral("IDC_PASSWORD"));
    password_.setAccessibleName(QStringLiteral("Password"));
    password_.setEchoMode(QLineEdit::Password);  // masked; copy and drag are off in this mode
    userReason_.setObjectName(QStringLiteral("IDC_USER_NAME_REASON"));
    passwordReason_.setObjectName(QStringLiteral("IDC_PASSWORD_REASON"));
    notice_.setObjectName(QStringLiteral("IDC_KEYRING_NOTICE"));
    for (QLabel* label : {&userReason_, &passwordReason_, &notice_}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->hide();
    }
    userReason_.setForegroundRole(QPalette::Link);
    passwordReason_.setForegroundRole(QPalette::Link);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("User name (1 to 12 ASCII characters):"), &user_);
    form->addRow(QString(), &userReason_);
    form->addRow(QStringLiteral("Password (at most 6 ASCII characters):"), &password_);
    form->addRow(QString(), &passwordReason_);
    form->addRow(&notice_);
    form->addRow(&buttons_);

    connect(&user_, &CCheckedField::validityChanged, this, &CCredentialsDlg::UpdateOk);
    connect(&password_, &CCheckedField::validityChanged, this, &CCredentialsDlg::UpdateOk);
    connect(&buttons_, &QDialogButtonBox::accepted, this, &CCredentialsDlg::accept);
    connect(&buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    user_.setText(QString::fromStdString(current.user()));
    password_.setText(QString::fromStdString(current.password()));
    // Said once, here: the keyring did not answer when the stored password was read.
    Show(notice_, loaded.notice);
    UpdateOk();
}

void CCredentialsDlg::UpdateOk() {
    buttons_.button(QDialogButtonBox::Ok)
        ->setEnabled(user_.Problem().ok() && password_.Problem().ok());
}

void CCredentialsDlg::accept() {
    const MadeCredentials credentials =
        UpgradeCredentials::Make(Bytes(user_.text()), Bytes(password_.text()));
    if (!credentials) {
        UpdateOk();
        return;
    }
    const SettingsResult saved = store_.Save(*credentials);
    if (saved.failure) {
        ShowMessageBox(this, QMessageBox::Warning,
                       QString::fromStdString(SettingsText(*saved.failure)));
        return;
    }
    if (saved.notice) {
        // Said once: the password went to the private file, not to a keyring.
        ShowMessageBox(this, QMessageBox::Information, QString::fromStdString(*saved.notice));
    }
    QDialog::accept();
}

}  // namespace quill
