#include "upgrade/credentials.h"

namespace quill {
namespace {

// The frame carries each text as ASCII bytes, zero-padded: a zero byte or anything outside
// printable ASCII would reach the reader as something other than what was typed.
std::string CheckText(std::string_view text, std::size_t max, std::string_view what) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            return std::string(what) + " must be printable ASCII";
        }
    }
    if (text.size() > max) {
        return std::string(what) + " is longer than " + std::to_string(max) + " characters";
    }
    return {};
}

}  // namespace

std::string UpgradeCredentials::CheckUserName(std::string_view user) {
    return CheckText(user, kUserNameMax, "the user name");
}

std::string UpgradeCredentials::CheckEnteredUserName(std::string_view user) {
    if (user.empty()) {
        return "the user name is empty";
    }
    return CheckUserName(user);
}

std::string UpgradeCredentials::CheckPassword(std::string_view password) {
    return CheckText(password, kPasswordMax, "the password");
}

std::optional<UpgradeCredentials> UpgradeCredentials::Make(std::string_view user,
                                                           std::string_view password,
                                                           std::string* why) {
    std::string reason = CheckUserName(user);
    if (reason.empty()) {
        reason = CheckPassword(password);
    }
    if (!reason.empty()) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return std::nullopt;
    }
    return UpgradeCredentials(std::string(user), std::string(password));
}

}  // namespace quill
