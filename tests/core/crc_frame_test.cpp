// The block checks (CRC, arithmetic sum), the request frame and the credentials it carries.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "fixtures.h"
#include "upgrade/crc16.h"
#include "upgrade/credentials.h"
#include "upgrade/request_frame.h"

namespace quill {
namespace {

TEST(Crc16Xmodem, KnownValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(Crc16Xmodem(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x31C3);
    EXPECT_EQ(Crc16Xmodem(nullptr, 0), 0);
    EXPECT_EQ(Crc16Xmodem(nullptr, -5), 0);
    const std::uint8_t one = 1;
    EXPECT_EQ(Crc16Xmodem(&one, 1), 0x1021);
}

TEST(Crc16Xmodem, MatchesBitwiseComputationOverABlock) {
    const test::Bytes block = test::MakeImage(1024, 9);
    EXPECT_EQ(Crc16Xmodem(block.data(), 1024), test::ReferenceCrc(block.data(), 1024));
}

TEST(ByteSum, WrapsModulo256) {
    const std::string digits = "123456789";  // 0x1DD
    EXPECT_EQ(ByteSum(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0xDD);
    EXPECT_EQ(ByteSum(nullptr, 0), 0);
    EXPECT_EQ(ByteSum(nullptr, -5), 0);
    const test::Bytes full(128, 0xFF);  // 128 * 255 = 0x7F80
    EXPECT_EQ(ByteSum(full.data(), 128), 0x80);
}

TEST(RequestFrame, AllZeroFieldsAndMaximumLength) {
    RequestData data{};
    data[19] = 0x01;
    data[20] = 0x28;
    std::uint8_t frame[27];
    ASSERT_EQ(BuildRequestFrame(frame, data), 27);
    EXPECT_EQ(frame[0], 0x0A);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame[2], 0x18);
    EXPECT_EQ(frame[3], 0x30);
    EXPECT_EQ(frame[26], 0x86);
}

TEST(RequestFrame, ReplyTest) {
    const std::uint8_t accepted[5] = {0xFF, 0xFF, 0xFF, 0x00, 0xFF};
    const std::uint8_t refused[5] = {0x00, 0x00, 0x00, 0x01, 0x00};
    EXPECT_TRUE(ReplyAccepted(accepted, 5));
    EXPECT_FALSE(ReplyAccepted(refused, 5));
    EXPECT_FALSE(ReplyAccepted(accepted, 4));
    EXPECT_FALSE(ReplyAccepted(accepted, -1));
}

struct CredentialCase {
    std::string user;
    std::string password;
    std::uint32_t length;
};

class RequestFrameCarries : public ::testing::TestWithParam<CredentialCase> {};

// The frame carries exactly the credentials given, zero-padded, the length big-endian, and sums
// to 0 modulo 256.
TEST_P(RequestFrameCarries, ExactlyWhatWasGiven) {
    const auto& c = GetParam();
    const auto credentials = UpgradeCredentials::Make(c.user, c.password);
    ASSERT_TRUE(credentials.has_value()) << CredentialText(credentials.check()).value_or("");
    std::uint8_t frame[27];
    ASSERT_EQ(BuildRequestFrame(frame, AssembleRequestData(*credentials, c.length)), 27);
    EXPECT_EQ(test::Bytes(frame, frame + 27), test::ReferenceFrame(c.user, c.password, c.length));
    EXPECT_EQ(std::accumulate(frame, frame + 27, 0u) % 256, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestFrameCarries,
                         ::testing::Values(CredentialCase{"admin", "12345", 75776},
                                           CredentialCase{"abcdefghijkl", "123456", 0},
                                           CredentialCase{"", "", 1},
                                           CredentialCase{"a b~", "!", 0x01020304},
                                           CredentialCase{"zzzzzzzzzzzz", "zzzzzz", 0xFFFFFFFF}));

TEST(RequestFrame, LengthFieldIsBigEndian) {
    const RequestData data = AssembleRequestData(UpgradeCredentials(), 75776);
    EXPECT_EQ(data[18], 0x00);
    EXPECT_EQ(data[19], 0x01);
    EXPECT_EQ(data[20], 0x28);
    EXPECT_EQ(data[21], 0x00);
}

struct RefusedCase {
    std::string user;
    std::string password;
    std::string reasonMentions;
};

class CredentialsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CredentialsRefused, WithAReason) {
    const auto made = UpgradeCredentials::Make(GetParam().user, GetParam().password);
    EXPECT_FALSE(made.has_value());
    const std::string why = CredentialText(made.check()).value_or("");
    EXPECT_NE(why.find(GetParam().reasonMentions), std::string::npos) << why;
    EXPECT_FALSE(UpgradeCredentials::Make(GetParam().user, GetParam().password).has_value());
}

// Each check's result, and the one text the window and the CLI show for it, word for word.
TEST(CredentialChecks, GiveTheirReasonInTheirOwnWords) {
    using Check = CredentialCheck;
    const struct {
        CredentialCheck check;
        std::optional<std::string> text;
    } rows[] = {
        {UpgradeCredentials::CheckUserName("abcdefghijkl"), std::nullopt},
        {UpgradeCredentials::CheckUserName(""), std::nullopt},  // the frame can carry it
        {UpgradeCredentials::CheckEnteredUserName(""), "the user name is empty"},
        {UpgradeCredentials::CheckEnteredUserName("abcdefghijklm"),
         "the user name is longer than 12 characters"},
        {UpgradeCredentials::CheckUserName("tab\there"), "the user name must be printable ASCII"},
        // Both faults: the characters are told first.
        {UpgradeCredentials::CheckUserName("\x7F" + std::string(20, 'a')),
         "the user name must be printable ASCII"},
        {UpgradeCredentials::CheckPassword(""), std::nullopt},
        {UpgradeCredentials::CheckPassword("1234567"), "the password is longer than 6 characters"},
        {UpgradeCredentials::CheckPassword(std::string("12\0", 3)),
         "the password must be printable ASCII"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.value_or("(valid)"));
        EXPECT_EQ(row.check.ok(), !row.text.has_value());
        EXPECT_EQ(CredentialText(row.check), row.text);
    }
    EXPECT_EQ(UpgradeCredentials::CheckEnteredUserName(""),
              (CredentialCheck{Check::Field::UserName, Check::Error::Empty}));
    // Make takes the empty name the frame can carry, and tells the user name's fault before the
    // password's.
    const MadeCredentials empty = UpgradeCredentials::Make("", "pw");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->user(), "");
    const MadeCredentials refused = UpgradeCredentials::Make(std::string(13, 'u'), "1234567");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.check(), (CredentialCheck{Check::Field::UserName, Check::Error::TooLong}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialsRefused,
    ::testing::Values(RefusedCase{"adm\xC3\xAF", "12345", "user name"},    // UTF-8, not ASCII
                      RefusedCase{"admin", "p\xE4ss", "password"},         // Latin-1
                      RefusedCase{"tab\there", "12345", "user name"},      // control character
                      RefusedCase{"abcdefghijklm", "12345", "user name"},  // 13 bytes
                      RefusedCase{"admin", "1234567", "password"},         // 7 bytes
                      RefusedCase{"admin",
                                  std::string("12\0"
                                              "34",
                                              5),
                                  "password"}));

}  // namespace
}  // namespace quill
