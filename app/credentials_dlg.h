// Edits the upgrade user name and password, the two stored settings, and stores them through
// SettingsStore::Save (the password into the keyring when one answers).
//
// Each field refuses an edit (typed or pasted) that would take it past its limit or put in a
// character the request frame cannot carry: the field keeps its text and the reason appears next
// to it, in the same words as quillmere-cli --set-credentials. Nothing is ever cut. OK stays
// disabled while either field is invalid (an empty user name). The password field is masked and
// never copied out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>

#include "settings/settings_store.h"
#include "upgrade/credentials.h"

namespace quill {

// A line edit whose operator edits must pass `check`. An edit that fails it for any reason but
// emptiness is refused whole; the reason (CredentialText) goes to `reason`.
class CCheckedField : public QLineEdit {
    Q_OBJECT

  public:
    using Check = std::function<CredentialCheck(std::string_view)>;
    CCheckedField(QWidget* parent, Check check, QLabel& reason);

    // Whether the current text is valid, and why not.
    CredentialCheck Problem() const;

  signals:
    void validityChanged();

  private:
    class Validator;
    void Refused(const CredentialCheck& why);

    Check check_;
    QLabel& reason_;
};

class CCredentialsDlg : public QDialog {
    Q_OBJECT

  public:
    // Shows the values `store` holds now.
    CCredentialsDlg(QWidget* parent, SettingsStore store);

    QLineEdit& userField() { return user_; }
    QLineEdit& passwordField() { return password_; }
    QLabel& userReason() { return userReason_; }
    QLabel& passwordReason() { return passwordReason_; }
    QLabel& notice() { return notice_; }
    QDialogButtonBox& buttons() { return buttons_; }

    void accept() override;

  private:
    void UpdateOk();

    SettingsStore store_;
    QLabel userReason_;
    QLabel passwordReason_;
    CCheckedField user_;
    CCheckedField password_;
    QLabel notice_;
    QDialogButtonBox buttons_;
};

}  // namespace quill
