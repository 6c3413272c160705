#include "fake_sysfs.h"

#include <filesystem>
#include <fstream>

namespace quill::testing {
namespace fs = std::filesystem;
namespace {

void Attr(const fs::path& file, const std::string& value) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << value << "\n";
}

// `link` -> `target`, making the link's folder.
void Link(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// A device folder with its driver and bus links.
fs::path Device(const fs::path& sys, const fs::path& dir, const std::string& bus,
                const std::string& driver) {
    fs::create_directories(dir);
    Link(sys / "bus" / bus, dir / "subsystem");
    if (!driver.empty()) {
        fs::create_directories(sys / "bus" / bus / "drivers" / driver);
        Link(sys / "bus" / bus / "drivers" / driver, dir / "driver");
    }
    return dir;
}

// The tty class entry `name` under the device folder `device`.
void Tty(const fs::path& sys, const fs::path& device, const std::string& name) {
    const fs::path tty = device / "tty" / name;
    fs::create_directories(tty);
    Link(device, tty / "device");
    Link(tty, sys / "class" / "tty" / name);
}

void UsbStrings(const fs::path& dir, const std::string& vendor, const std::string& product,
                const std::string& serial, const std::string& manufacturer,
                const std::string& productName) {
    Attr(dir / "idVendor", vendor);
    Attr(dir / "idProduct", product);
    Attr(dir / "serial", serial);
    if (!manufacturer.empty()) {
        Attr(dir / "manufacturer", manufacturer);
    }
    if (!productName.empty()) {
        Attr(dir / "product", productName);
    }
}

}  // namespace

DiscoveryRoots MakeFakeSerialTree(const std::string& root) {
    const fs::path sys = fs::path(root) / "sys";
    const fs::path dev = fs::path(root) / "dev";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";

    // USB-serial adapter: USB device, interface, usb-serial port, tty.
    const fs::path ftdi = Device(sys, usb / "1-1", "usb", "usb");
    UsbStrings(ftdi, "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART");
    const fs::path ftdiIf = Device(sys, ftdi / "1-1:1.0", "usb", "ftdi_sio");
    const fs::path port = Device(sys, ftdiIf / "ttyUSB0", "usb-serial", "ftdi_sio");
    Attr(port / "latency_timer", "16");
    Tty(sys, port, "ttyUSB0");

    // CDC-ACM: the tty hangs off the interface.
    const fs::path acm = Device(sys, usb / "1-2", "usb", "usb");
    UsbStrings(acm, "2341", "0043", "85734323", "Arduino (www.arduino.cc)", "");
    Tty(sys, Device(sys, acm / "1-2:1.0", "usb", "cdc_acm"), "ttyACM0");

    // On-board ports: old layout (tty on the pnp device) and new (port/ctrl in between).
    Tty(sys, Device(sys, sys / "devices/pnp0/00:01", "pnp", "serial"), "ttyS0");
    const fs::path pnp2 = Device(sys, sys / "devices/pnp0/00:02", "pnp", "serial");
    const fs::path ctrl2 = Device(sys, pnp2 / "00:02:0", "serial-base", "ctrl");
    Tty(sys, Device(sys, ctrl2 / "00:02:0.0", "serial-base", "port"), "ttyS2");

    // 8250 placeholders on the platform bus: old and new layout.
    const fs::path platform =
        Device(sys, sys / "devices/platform/serial8250", "platform", "serial8250");
    Tty(sys, platform, "ttyS1");
    const fs::path ctrl3 = Device(sys, platform / "serial8250:0", "serial-base", "ctrl");
    Tty(sys, Device(sys, ctrl3 / "serial8250:0.3", "serial-base", "port"), "ttyS3");

    // A virtual console: no device at all.
    fs::create_directories(sys / "devices/virtual/tty/tty1");
    Link(sys / "devices/virtual/tty/tty1", sys / "class/tty/tty1");

    Link("../../ttyUSB0", dev / "serial/by-id" / kFtdiById);
    Link("../../ttyACM0", dev / "serial/by-id" / kAcmById);
    return DiscoveryRoots{sys.string(), dev.string()};
}

std::string FakeLatencyTimerPath(const std::string& root) {
    // As discovery reports it: with every link in the way resolved.
    return fs::canonical(root).string() +
           "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer";
}

}  // namespace quill::testing
