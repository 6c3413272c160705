/*
 * Lists the serial ttys by walking sysfs's class/tty and keeping those Listed accepts, then fills
 * each entry from the by-id links, the nearest driver link, latency_timer and the attributes of
 * the nearest USB ancestor, and sorts them by device path. ResolveSerialName turns a by-id name
 * into its link's path. Every filesystem error is taken as absence, not reported.
 */
#include "link/port_discovery.h"

#include "link/serial_names.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace quill {
namespace fs = std::filesystem;
namespace {

// Reads a sysfs attribute's first line with its trailing newline, CR and spaces trimmed; "" when
// the file cannot be opened.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// The last component of the link's target, e.g. "ttyUSB0" for "../../ttyUSB0"; "" when the path is
// no symlink or cannot be read, which callers take as "no link".
std::string LinkTargetName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

bool Listed(const std::string& name, const fs::path& deviceDir) {
    if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
        return true;
    }
    if (name.rfind(kNamedPortDeviceStem, 0) == 0) {
        // Placeholders of the 8250 driver hang off the platform bus; real ports do not. Newer
        // kernels put the serial core's own "port" and "ctrl" devices (bus serial-base) between
        // the tty and the hardware: the bus that tells is the first one above them.
        fs::path dir = deviceDir;
        std::string bus = LinkTargetName(dir / "subsystem");
        // At most three levels are climbed: tty, port and ctrl (all serial-base), then for example
        // a pci device, whose bus "pci" lets the port be listed.
        for (int level = 0; level < 3 && bus == "serial-base"; ++level) {
            dir = dir.parent_path();
            bus = LinkTargetName(dir / "subsystem");
        }
        // A device with no subsystem link gives "" and is left out, as is one still on serial-base
        // after the climb.
        return !bus.empty() && bus != "platform" && bus != "serial-base";
    }
    return false;
}

// device base name -> by-id link name
std::map<std::string, std::string> ByIdNames(const DiscoveryRoots& roots) {
    std::map<std::string, std::string> names;
    std::error_code ec;
    const fs::path dir = fs::path(roots.dev) / "serial" / "by-id";
    // A missing by-id folder sets ec and yields no entries, so every port then has an empty
    // byIdName. When two links name one device, emplace keeps the first seen.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string target = LinkTargetName(entry.path());
        if (!target.empty()) {
            names.emplace(target, entry.path().filename().string());
        }
    }
    return names;
}

}  // namespace

std::string SerialPortInfo::PreferredPath(std::string_view devRoot) const {
    if (byIdName.empty()) {
        return device;
    }
    return (fs::path(devRoot) / "serial" / "by-id" / byIdName).string();
}

std::vector<SerialPortInfo> ListSerialPorts(const DiscoveryRoots& roots) {
    std::vector<SerialPortInfo> ports;
    const auto byId = ByIdNames(roots);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(roots.sysfs) / "class" / "tty", ec)) {
        const std::string name = entry.path().filename().string();
        const fs::path deviceLink = entry.path() / "device";
        std::error_code dec;
        // A tty with no device link, such as a virtual console, fails here and is skipped.
        const fs::path deviceDir = fs::canonical(deviceLink, dec);
        if (dec || !Listed(name, deviceDir)) {
            continue;
        }
        SerialPortInfo info;
        info.device = (fs::path(roots.dev) / name).string();
        if (const auto it = byId.find(name); it != byId.end()) {
            info.byIdName = it->second;
        }
        // Newer kernels put a generic "port" and "ctrl" device of the serial core between the tty
        // and the hardware; the driver that names the hardware sits above it.
        fs::path driverDir = deviceDir;
        // After three levels without a match, driver keeps the last value read, which may still be
        // "port", "ctrl" or "".
        for (int level = 0; level < 3 && !driverDir.empty(); ++level) {
            info.driver = LinkTargetName(driverDir / "driver");
            if (!info.driver.empty() && info.driver != "port" && info.driver != "ctrl") {
                break;
            }
            driverDir = driverDir.parent_path();
        }
        const fs::path latency = deviceDir / "latency_timer";
        if (fs::exists(latency, dec)) {
            info.latencyTimerPath = latency.string();
            const std::string value = ReadLine(latency);
            // atoi turns text that is not a number into 0; only an empty value gives -1.
            info.latencyTimerMs = value.empty() ? -1 : std::atoi(value.c_str());
        }
        // The USB device is the nearest ancestor that carries idVendor.
        fs::path up = deviceDir;
        // The walk stops at the root or after six levels; a device with no idVendor above it keeps
        // its USB fields empty.
        for (int level = 0; level < 6 && !up.empty() && up != up.root_path(); ++level) {
            if (fs::exists(up / "idVendor", dec)) {
                info.vendorId = ReadLine(up / "idVendor");
                info.productId = ReadLine(up / "idProduct");
                info.manufacturer = ReadLine(up / "manufacturer");
                info.product = ReadLine(up / "product");
                info.serialNumber = ReadLine(up / "serial");
                break;
            }
            up = up.parent_path();
        }
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    return ports;
}

std::string ResolveSerialName(std::string_view name, const DiscoveryRoots& roots) {
    const fs::path byIdDir = fs::path(roots.dev) / "serial" / "by-id";
    std::string_view base = name;
    // A path outside the by-id folder, like "/dev/ttyUSB0", is returned as given; one inside it is
    // checked by its base name.
    if (name.find('/') != std::string_view::npos) {
        if (fs::path(name).parent_path() != byIdDir) {
            return std::string(name);
        }
        base = name.substr(name.rfind('/') + 1);
    } else if (name.rfind(kNamedPortPrefix, 0) == 0) {
        return std::string(name);
    }
    std::error_code ec;
    const fs::path link = byIdDir / std::string(base);
    // A name that has no link there comes back unchanged, e.g. "ttyUSB0" stays "ttyUSB0".
    if (fs::is_symlink(link, ec)) {
        return link.string();
    }
    return std::string(name);
}

}  // namespace quill
