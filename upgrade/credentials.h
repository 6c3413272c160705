// The upgrade user name and password that the request frame carries.
//
// An UpgradeCredentials value only exists with valid content: printable ASCII, a user name of at
// most 12 bytes and a password of at most 6, so the frame never carries a truncated or altered
// credential. The window and the CLI refuse other input with CredentialText of the checks'
// results, word for word. The defaults serve until the operator stores others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quill {

inline constexpr std::size_t kUserNameMax = 12;
inline constexpr std::size_t kPasswordMax = 6;
inline constexpr std::string_view kDefaultUserName = "admin";
inline constexpr std::string_view kDefaultPassword = "12345";

// What a check of one credential text came to: valid (error None), or why the text cannot
// serve, with the field it was meant for.
struct CredentialCheck {
    enum class Field : std::uint8_t { UserName, Password };
    enum class Error : std::uint8_t {
        None,
        Empty,         // an entered user name with nothing in it
        NotPrintable,  // a byte outside printable ASCII
        TooLong,       // more than the field's limit
    };
    Field field = Field::UserName;
    Error error = Error::None;

    bool ok() const { return error == Error::None; }
    friend bool operator==(const CredentialCheck&, const CredentialCheck&) = default;
};

// The reason of a failed check, exactly as the window and the CLI show it ("the user name is
// empty", "the password must be printable ASCII", "the user name is longer than 12
// characters"); nothing for a valid text.
std::optional<std::string> CredentialText(const CredentialCheck& check);

class MadeCredentials;

class UpgradeCredentials {
  public:
    // The built-in defaults.
    UpgradeCredentials() : user_(kDefaultUserName), password_(kDefaultPassword) {}

    // A value from the two texts (the user name is checked first), or the check that refused one.
    static MadeCredentials Make(std::string_view user, std::string_view password);

    // Whether `user` can serve as the upgrade user name.
    static CredentialCheck CheckUserName(std::string_view user);
    // The rule where an operator enters a name (the credentials dialog, --set-credentials): as
    // CheckUserName, and not empty. The frame itself can carry an empty name.
    static CredentialCheck CheckEnteredUserName(std::string_view user);
    static CredentialCheck CheckPassword(std::string_view password);

    const std::string& user() const { return user_; }
    // The secret: never print, log or show it.
    const std::string& password() const { return password_; }

  private:
    UpgradeCredentials(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}

    std::string user_;
    std::string password_;
};

// What Make came to: the credentials, or the check that refused one of the two texts. Read like
// the optional it holds (has_value, *, ->, value_or).
class MadeCredentials {
  public:
    bool ok() const { return credentials_.has_value(); }
    bool has_value() const { return ok(); }
    explicit operator bool() const { return ok(); }
    const UpgradeCredentials& operator*() const { return *credentials_; }
    const UpgradeCredentials* operator->() const { return &*credentials_; }
    UpgradeCredentials value_or(const UpgradeCredentials& other) const;
    // The check that refused a text (ok() when the credentials were made).
    const CredentialCheck& check() const { return check_; }

  private:
    friend class UpgradeCredentials;
    explicit MadeCredentials(UpgradeCredentials credentials);
    explicit MadeCredentials(CredentialCheck refused) : check_(refused) {}

    std::optional<UpgradeCredentials> credentials_;
    CredentialCheck check_;
};

inline MadeCredentials::MadeCredentials(UpgradeCredentials credentials)
    : credentials_(std::move(credentials)) {}

inline UpgradeCredentials MadeCredentials::value_or(const UpgradeCredentials& other) const {
    return credentials_ ? *credentials_ : other;
}

}  // namespace quill
