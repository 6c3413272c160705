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

TEST(SerialNames, RatesAreTakenOnlyAsWrittenInDecimal) {
    const struct {
        const char* rate;
        std::int32_t index;
    } cases[] = {{"9600", 0},     {"19200", 1},  {"38400", 2},  {"57600", 3},  {"115200", 4},
                 {"09600", -1},   {"9600 ", -1}, {" 9600", -1}, {"4800", -1},  {"230400", -1},
                 {"1152000", -1}, {"", -1},      {"96OO", -1},  {"-9600", -1}, {"0", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(BaudIndexOfRate(c.rate), c.index) << '"' << c.rate << '"';
    }
}

// Which names are ports, which have a named port's shape (so that an out-of-range one is refused
// as such), and which may be by-id names given without their folder.
TEST(SerialNames, WhatCountsAsAPortName) {
    const struct {
        const char* name;
        bool port;
        bool namedShape;
        bool byId;
    } cases[] = {
        {"COM1", true, true, false},
        {"COM20", true, true, false},
        {"COM21", false, true, false},
        {"COM05", false, true, false},
        {"COM0", false, true, false},
        {"COM", false, false, false},
        {"COM-1", false, false, false},
        {"com1", false, false, false},
        {"/dev/ttyUSB0", true, false, false},
        {"/", true, false, false},
        {"/dev/serial/by-id/usb-FTDI-if00", true, false, false},
        {"usb-FTDI_FT232R-if00-port0", false, false, true},
        {"COM-adapter-1", false, false, false},
        {"ttyUSB0", false, false, false},
        {"dev/ttyUSB-0", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSerialPortName(c.name), c.port);
        EXPECT_EQ(HasNamedPortShape(c.name), c.namedShape);
        EXPECT_EQ(LooksLikeByIdName(c.name), c.byId);
    }
    EXPECT_EQ(NamedPortRange(), "COM1..COM20");
}

}  // namespace
}  // namespace quill::testing
