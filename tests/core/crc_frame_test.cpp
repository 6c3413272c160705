#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "upgrade/crc16.h"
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

}  // namespace
}  // namespace quill
