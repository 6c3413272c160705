// The shared serial names and rates: which names are named ports, the device each stands for,
// and the rates by baud index, as the window, the CLI and the serial transport all take them.
#include <gtest/gtest.h>

#include <string>

#include "link/serial_names.h"

namespace quill::testing {
namespace {

TEST(SerialNames, OnlyCom1ToCom20WrittenPlainlyAreNamedPorts) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"COM1", 1},   {"COM9", 9},           {"COM10", 10}, {"COM20", 20},
        {"COM0", 0},   {"COM21", 0},          {"COM05", 0},  {"COM", 0},
        {"com1", 0},   {"COM1 ", 0},          {" COM1", 0},  {"COM+1", 0},
        {"COM-1", 0},  {"COM1x", 0},          {"", 0},       {"CO", 0},
        {"COM100", 0}, {"COM99999999999", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamedPortNumber(c.name), c.number) << '"' << c.name << '"';
    }
}

TEST(SerialNames, NamedPortsStandForTheOnBoardUarts) {
    EXPECT_EQ(NamedPortName(1), "COM1");
    EXPECT_EQ(NamedPortDevice(1), "/dev/ttyS0");
    EXPECT_EQ(NamedPortName(kNamedSerialPorts), "COM20");
    EXPECT_EQ(NamedPortDevice(kNamedSerialPorts), "/dev/ttyS19");
    for (int n = 1; n <= kNamedSerialPorts; ++n) {
        EXPECT_EQ(NamedPortNumber(NamedPortName(n)), n);
    }
}

TEST(SerialNames, RatesByBaudIndex) {
    const struct {
        std::int32_t index;
        int rate;
    } cases[] = {{0, 9600}, {1, 19200}, {2, 38400}, {3, 57600}, {4, 115200}, {-1, 0}, {5, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(BaudRateOfIndex(c.index), c.rate) << c.index;
    }
    EXPECT_EQ(BaudRateOfIndex(kDefaultBaudIndex), 115200);
    EXPECT_EQ(BaudRateList(), "9600, 19200, 38400, 57600 or 115200");
}

}  // namespace
}  // namespace quill::testing
