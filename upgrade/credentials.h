// The upgrade user name and password that the request frame carries.
//
// An UpgradeCredentials value only exists with valid content: printable ASCII, a user name of at
// most 12 bytes and a password of at most 6, so the frame never carries a truncated or altered
// credential. The window and the CLI refuse other input with the reasons of CheckEnteredUserName
// and CheckPassword, word for word. The defaults serve until the operator stores others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill {

inline constexpr std::size_t kUserNameMax = 12;
inline constexpr std::size_t kPasswordMax = 6;
inline constexpr std::string_view kDefaultUserName = "admin";
inline constexpr std::string_view kDefaultPassword = "12345";

class UpgradeCredentials {
  public:
    // The built-in defaults.
    UpgradeCredentials() : user_(kDefaultUserName), password_(kDefaultPassword) {}

    // A value from the two texts, or nothing with a one-line reason in *why.
    static std::optional<UpgradeCredentials> Make(std::string_view user, std::string_view password,
                                                  std::string* why = nullptr);

    // "" when `user` can serve as the upgrade user name, else the reason it cannot.
    static std::string CheckUserName(std::string_view user);
    // The rule where an operator enters a name (the credentials dialog, --set-credentials): as
    // CheckUserName, and not empty. The frame itself can carry an empty name.
    static std::string CheckEnteredUserName(std::string_view user);
    static std::string CheckPassword(std::string_view password);

    const std::string& user() const { return user_; }
    // The secret: never print, log or show it.
    const std::string& password() const { return password_; }

  private:
    UpgradeCredentials(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}

    std::string user_;
    std::string password_;
};

}  // namespace quill
