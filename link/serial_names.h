// The serial facts that the window, the CLI and the serial transport share, each defined here
// once: the line rates by baud index, the named ports COM1 to COM20 with the devices they stand
// for (/dev/ttyS0 to /dev/ttyS19), and what counts as a serial port name (a named port or a
// device path starting with "/").
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace quill {

// The line rates by baud index 0 to 4; any other index keeps the rate the port already had.
inline constexpr int kSerialBaudRates[] = {9600, 19200, 38400, 57600, 115200};
inline constexpr std::int32_t kSerialBaudRateCount =
    static_cast<std::int32_t>(std::size(kSerialBaudRates));
inline constexpr std::int32_t kDefaultBaudIndex = 4;  // 115200, the readers' usual rate

// The rate of a baud index, 0 when the index names none.
constexpr int BaudRateOfIndex(std::int32_t index) {
    return index >= 0 && index < kSerialBaudRateCount ? kSerialBaudRates[index] : 0;
}

// The index of a rate written in decimal ("9600" is 0, "115200" is 4); -1 for any other text
// (" 9600", "09600", "115200 ").
constexpr std::int32_t BaudIndexOfRate(std::string_view rate) {
    for (std::int32_t i = 0; i < kSerialBaudRateCount; ++i) {
        int value = kSerialBaudRates[i];
        std::size_t digits = 0;
        for (int rest = value; rest > 0; rest /= 10) {
            ++digits;
        }
        if (rate.size() != digits) {
            continue;
        }
        bool same = true;
        for (std::size_t at = digits; at-- > 0; value /= 10) {
            same = same && rate[at] == static_cast<char>('0' + value % 10);
        }
        if (same) {
            return i;
        }
    }
    return -1;
}

// The five rates as a reader reads them: "9600, 19200, 38400, 57600 or 115200".
inline std::string BaudRateList() {
    std::string list;
    for (std::int32_t i = 0; i < kSerialBaudRateCount; ++i) {
        if (i > 0) {
            list += i + 1 == kSerialBaudRateCount ? " or " : ", ";
        }
        list += std::to_string(kSerialBaudRates[i]);
    }
    return list;
}

// COM1 to COM20: the named ports, COMn standing for /dev/ttyS(n-1).
inline constexpr int kNamedSerialPorts = 20;
inline constexpr std::string_view kNamedPortPrefix = "COM";
inline constexpr std::string_view kNamedPortDeviceDir = "/dev/";
inline constexpr std::string_view kNamedPortDeviceStem = "ttyS";  // the on-board UARTs' nodes

// "COMn" for n from 1 to 20.
inline std::string NamedPortName(int number) {
    return std::string(kNamedPortPrefix) + std::to_string(number);
}

// "COM1..COM20": the named ports as a message gives their range.
inline std::string NamedPortRange() {
    return NamedPortName(1) + ".." + NamedPortName(kNamedSerialPorts);
}

// The number n of a name "COMn", 1 to 20, written without a leading zero; 0 for any other name
// ("COM0", "COM05", "COM21", "com1", "COM1 ").
constexpr int NamedPortNumber(std::string_view name) {
    if (name.size() <= kNamedPortPrefix.size() ||
        name.substr(0, kNamedPortPrefix.size()) != kNamedPortPrefix) {
        return 0;
    }
    const std::string_view digits = name.substr(kNamedPortPrefix.size());
    if (digits.front() == '0') {
        return 0;
    }
    int number = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return 0;
        }
        number = number * 10 + (digit - '0');
        if (number > kNamedSerialPorts) {
            return 0;
        }
    }
    return number;
}

// The device a named port stands for: "/dev/ttyS0" for COM1 up to "/dev/ttyS19" for COM20.
inline std::string NamedPortDevice(int number) {
    return std::string(kNamedPortDeviceDir) + std::string(kNamedPortDeviceStem) +
           std::to_string(number - 1);
}

// The shape of a named port, "COM" and one or more digits, whatever the number: "COM21" and
// "COM05" have it (they are refused as out of range, not as no port at all); "COM", "COM-1" and
// "com1" do not.
constexpr bool HasNamedPortShape(std::string_view name) {
    if (name.size() <= kNamedPortPrefix.size() ||
        name.substr(0, kNamedPortPrefix.size()) != kNamedPortPrefix) {
        return false;
    }
    for (const char digit : name.substr(kNamedPortPrefix.size())) {
        if (digit < '0' || digit > '9') {
            return false;
        }
    }
    return true;
}

// True when a name may be one of /dev/serial/by-id's without its folder: it has no "/", it has
// a dash (the kernel's tty names have none, the by-id names always do), and it does not begin
// with "COM".
constexpr bool LooksLikeByIdName(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('-') != std::string_view::npos &&
           name.substr(0, kNamedPortPrefix.size()) != kNamedPortPrefix;
}

// The device a port name stands for: a name starting with "/" is the device path itself, COM1
// to COM20 stand for /dev/ttyS0 to /dev/ttyS19; "" for any other name (then it names no port).
inline std::string SerialDevicePath(std::string_view portName) {
    if (!portName.empty() && portName.front() == '/') {
        return std::string(portName);
    }
    if (const int number = NamedPortNumber(portName); number > 0) {
        return NamedPortDevice(number);
    }
    return {};
}

// True when the name names a serial port: COM1 to COM20, or a device path starting with "/".
inline bool IsSerialPortName(std::string_view portName) {
    return !SerialDevicePath(portName).empty();
}

}  // namespace quill
