/*
 * Checks the upgrade user name and password against the frame's rules, and builds
 * UpgradeCredentials only from texts that pass; CredentialText turns a refused check into the
 * operator's message.
 */
#include "upgrade/credentials.h"

namespace quill {
namespace {

using Field = CredentialCheck::Field;
using Error = CredentialCheck::Error;

// The frame carries each text as ASCII bytes, zero-padded: a zero byte or anything outside
// printable ASCII would reach the reader as something other than what was typed.
CredentialCheck CheckText(std::string_view text, Field field) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes are checked before the length, so a text that is both too long and unprintable is
        // reported as NotPrintable.
        if (u < 0x20 || u > 0x7E) {
            return {field, Error::NotPrintable};
        }
    }
    // The limit follows the field named in the call, so one function serves both texts.
    const std::size_t max = field == Field::UserName ? kUserNameMax : kPasswordMax;
    if (text.size() > max) {
        return {field, Error::TooLong};
    }
    return {field, Error::None};
}

}  // namespace

std::optional<std::string> CredentialText(const CredentialCheck& check) {
    const bool user = check.field == Field::UserName;
    const std::string what = user ? "the user name" : "the password";
    switch (check.error) {
        case Error::None:
            return std::nullopt;
        case Error::Empty:
            return what + " is empty";
        case Error::NotPrintable:
            return what + " must be printable ASCII";
        case Error::TooLong:
            return what + " is longer than " + std::to_string(user ? kUserNameMax : kPasswordMax) +
                   " characters";
    }
    // Reached only when the error holds a value outside the enum's four.
    return std::nullopt;
}

CredentialCheck UpgradeCredentials::CheckUserName(std::string_view user) {
    return CheckText(user, Field::UserName);
}

CredentialCheck UpgradeCredentials::CheckEnteredUserName(std::string_view user) {
    // Emptiness is refused only here; CheckUserName lets an empty name through.
    if (user.empty()) {
        return {Field::UserName, Error::Empty};
    }
    return CheckUserName(user);
}

CredentialCheck UpgradeCredentials::CheckPassword(std::string_view password) {
    return CheckText(password, Field::Password);
}

MadeCredentials UpgradeCredentials::Make(std::string_view user, std::string_view password) {
    CredentialCheck check = CheckUserName(user);
    // The password is checked only once the user name passed, so a refusal names one field, the
    // user name first.
    if (check.ok()) {
        check = CheckPassword(password);
    }
    if (!check.ok()) {
        return MadeCredentials(check);
    }
    // The private constructor is reached only after both checks passed.
    return MadeCredentials(UpgradeCredentials(std::string(user), std::string(password)));
}

}  // namespace quill
