// Edits the upgrade user name and password, the two stored settings. Both are checked as they are
// typed (OK stays disabled and the reason is shown while either is invalid) and stored through
// SettingsStore::Save. The password field is masked and never copied out.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>

#include "upgrade/settings_store.h"

namespace quill {

class CCredentialsDlg : public QDialog {
    Q_OBJECT

  public:
    // Shows the values `store` holds now.
    CCredentialsDlg(QWidget* parent, SettingsStore store);

    QLineEdit& userField() { return user_; }
    QLineEdit& passwordField() { return password_; }
    QLabel& reasonLabel() { return reason_; }
    QDialogButtonBox& buttons() { return buttons_; }

    void accept() override;

  private:
    void Check();

    SettingsStore store_;
    QLineEdit user_;
    QLineEdit password_;
    QLabel reason_;
    QDialogButtonBox buttons_;
};

}  // namespace quill
