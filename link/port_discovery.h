// The serial devices present on this machine and what identifies them, read from sysfs and
// /dev/serial/by-id. Shared by the window's port list and `quillmere-cli --list-ports`.
//
// Listed: USB serial adapters (ttyUSB*), USB modems/CDC-ACM (ttyACM*), and on-board ports
// (ttyS*) that sit on a real bus; the legacy 8250 placeholders that every PC kernel registers
// (ttyS* on the platform bus) are left out. Nothing here opens a device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill {

struct SerialPortInfo {
    std::string device;        // e.g. /dev/ttyUSB0
    std::string byIdName;      // e.g. usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, or ""
    std::string driver;        // e.g. ftdi_sio, cdc_acm, serial
    std::string vendorId;      // USB idVendor, four hex digits, or ""
    std::string productId;     // USB idProduct
    std::string manufacturer;  // USB strings, when the device has them
    std::string product;
    std::string serialNumber;
    std::string latencyTimerPath;  // sysfs latency_timer of a USB-serial adapter, or ""
    int latencyTimerMs = -1;       // its value, -1 when there is none

    // The by-id path when there is one (stable across re-plugging), else the device path.
    std::string PreferredPath(std::string_view devRoot = "/dev") const;
};

// Where to look; tests point both at a tree of their own.
struct DiscoveryRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};

// The devices present, sorted by device path.
std::vector<SerialPortInfo> ListSerialPorts(const DiscoveryRoots& roots = {});

// A name as an operator gives it: a by-id name (with or without its folder) becomes that link's
// path; every other name is returned unchanged ("COM5", "/dev/ttyUSB0").
std::string ResolveSerialName(std::string_view name, const DiscoveryRoots& roots = {});

}  // namespace quill
