// The serial facts that the window, the CLI and the serial transport share, each defined here
// once: the line rates by baud index, and the named ports COM1 to COM20 with the devices they
// stand for (/dev/ttyS0 to /dev/ttyS19).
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

}  // namespace quill
