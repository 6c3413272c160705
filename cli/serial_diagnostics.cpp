/*
 * Builds the CLI's serial-link diagnostics: discovery roots taken from the environment, a scan of
 * /proc for processes that hold a device open, a reason text for a failed serial open chosen by
 * its errno, and a warning when a USB adapter's latency timer is above 1 ms. The open-failure text
 * runs the /proc scan only for EBUSY. Both the scan and the latency check compare paths after
 * resolving links, so an alias and its device match. User and group names fall back to the numeric
 * id when the lookup fails.
 */
#include "cli/serial_diagnostics.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "link/serial_port.h"

namespace quill::cli {
namespace fs = std::filesystem;
namespace {

// Lets unique_ptr close a directory stream on every exit from the scan loops, including continue
// and break.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Rejects empty text, so only names of one or more decimal digits pass: the pid folders of /proc
// and the descriptor numbers under fd.
bool AllDigits(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// The path with every link resolved, or the path itself when it cannot be resolved.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved.string();
}

std::string ReadFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    return line;
}

std::string GroupName(gid_t gid) {
    // The buffer is a fixed 4096 bytes; an entry that does not fit makes the lookup fail, and the
    // numeric id is returned instead.
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// "COM5 (/dev/ttyS4)" for a name that stands for a path, else the path.
std::string Label(std::string_view portName, const std::string& path) {
    if (path.empty()) {
        return std::string(portName);
    }
    return portName == path ? path : std::string(portName) + " (" + path + ")";
}

}  // namespace

DiscoveryRoots RootsFromEnvironment() {
    DiscoveryRoots roots;
    // Only absolute values are taken; an empty or relative value leaves that root as
    // DiscoveryRoots sets it.
    if (const char* sysfs = std::getenv("QUILLMERE_SYSFS_ROOT");
        sysfs != nullptr && *sysfs == '/') {
        roots.sysfs = sysfs;
    }
    if (const char* dev = std::getenv("QUILLMERE_DEV_ROOT"); dev != nullptr && *dev == '/') {
        roots.dev = dev;
    }
    return roots;
}

std::vector<DeviceHolder> FindDeviceHolders(const std::string& devicePath,
                                            const std::string& procRoot) {
    std::vector<DeviceHolder> holders;
    const std::string wanted = Canonical(devicePath);
    // This process is skipped, so a port it holds open itself is never reported as held by
    // another.
    const std::string self = std::to_string(::getpid());
    DirPtr proc(::opendir(procRoot.c_str()));
    if (!proc) {
        return holders;
    }
    int processes = 0;
    int descriptors = 0;
    // Both counters cap the scan, so on a machine with many processes the search can end early and
    // report fewer holders.
    while (processes < kMaxProcesses && descriptors < kMaxDescriptors) {
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) {
            break;
        }
        if (!AllDigits(entry->d_name) || self == entry->d_name) {
            continue;
        }
        ++processes;
        const std::string fdDir = procRoot + "/" + entry->d_name + "/fd";
        DirPtr fds(::opendir(fdDir.c_str()));
        if (!fds) {
            continue;  // another user's process, or one that has just ended
        }
        while (descriptors < kMaxDescriptors) {
            const dirent* fd = ::readdir(fds.get());
            if (fd == nullptr) {
                break;
            }
            if (!AllDigits(fd->d_name)) {
                continue;
            }
            ++descriptors;
            char target[4096];
            const std::string link = fdDir + "/" + fd->d_name;
            // readlink writes no terminator, hence the byte kept free and the one written below; n
            // is at most 4095.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                continue;
            }
            target[n] = '\0';
            // A descriptor link names the file by its resolved path, which is why wanted was made
            // canonical first.
            if (wanted == target) {
                DeviceHolder holder;
                holder.pid = static_cast<pid_t>(std::atol(entry->d_name));
                // An unreadable comm leaves the name empty, and the message then shows the pid
                // alone.
                holder.name = ReadFirstLine(procRoot + "/" + entry->d_name + "/comm");
                holders.push_back(std::move(holder));
                break;  // one mention per process
            }
        }
    }
    return holders;
}

std::string DescribeSerialOpenFailure(std::string_view portName, int osError,
                                      const std::string& procRoot) {
    const std::string path = SerialDevicePath(portName);
    const std::string label = Label(portName, path);
    const std::string prefix = "the link cannot be opened: ";
    // An osError of 0 reads "unknown error" rather than strerror's text for 0.
    const std::string os = osError != 0 ? std::strerror(osError) : "unknown error";
    switch (osError) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return prefix + "no such serial device " + label + " (" + os + ") (see --list-ports)";
        case EACCES:
        case EPERM: {
            std::string text = prefix + "permission denied on " + label;
            const std::string udev =
                "for USB adapters the udev rule of the quillmere package (70-quillmere.rules) "
                "gives the user at the seat access once the adapter is plugged in again";
            struct stat st {};
            // Without a stat of the device, only the udev hint can be given.
            if (path.empty() || ::stat(path.c_str(), &st) != 0) {
                return text + "; " + udev;
            }
            const std::string group = GroupName(st.st_gid);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            text += " (owner " + UserName(st.st_uid) + ", group " + group + ", mode " + mode + ")";
            // Joining the group helps only when the group may read and write the device; the
            // root group is never a group to join for this.
            const bool groupMay = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) ==
                                                        static_cast<mode_t>(S_IRGRP | S_IWGRP);
            // Example: group dialout with mode 0660 gets the usermod advice; mode 0600, or gid 0,
            // gets the text saying joining a group does not help.
            if (groupMay) {
                return text + ": add yourself to the " + group + " group with 'sudo usermod -aG " +
                       group + " $USER', then log in again; " + udev;
            }
            return text +
                   ": its group may not read and write it, so joining a group does not "
                   "help; " +
                   udev + "; otherwise ask the administrator of this machine for access";
        }
        case EBUSY: {
            // Holders are looked up only when the name maps to a path; otherwise the list stays
            // empty and the general advice follows.
            const std::vector<DeviceHolder> holders =
                path.empty() ? std::vector<DeviceHolder>() : FindDeviceHolders(path, procRoot);
            std::string text = prefix + label + " is in use by another program";
            if (holders.empty()) {
                return text +
                       " (none that this user may see in /proc); close the program that "
                       "uses the port and try again";
            }
            text += ":";
            for (std::size_t i = 0; i < holders.size(); ++i) {
                // Example: two holders give ": pid 812 (NAME), pid 940" when the second has no
                // name.
                text += (i == 0 ? " pid " : ", pid ") + std::to_string(holders[i].pid);
                if (!holders[i].name.empty()) {
                    text += " (" + holders[i].name + ")";
                }
            }
            return text + "; close it and try again";
        }
        default:
            // Any other errno gets only its system text.
            return prefix + os;
    }
}

std::string LatencyWarning(const std::string& devicePath, const DiscoveryRoots& roots) {
    const std::string wanted = Canonical(devicePath);
    // A port matches when the path is its device or its preferred path under roots.dev, or
    // resolves to the same device; the first match decides.
    for (const SerialPortInfo& port : ListSerialPorts(roots)) {
        const bool same = devicePath == port.device ||
                          devicePath == port.PreferredPath(roots.dev) ||
                          wanted == Canonical(port.device);
        if (!same) {
            continue;
        }
        // A timer of 1 ms or less, including a negative value, gives no warning, and so does a
        // timer with no path to write to.
        if (port.latencyTimerMs <= 1 || port.latencyTimerPath.empty()) {
            return {};
        }
        return "the USB serial adapter " + port.device + " holds received bytes back for up to " +
               std::to_string(port.latencyTimerMs) + " ms (" + port.latencyTimerPath +
               "), and every block waits for its answer; lower it with: echo 1 | sudo tee " +
               port.latencyTimerPath;
    }
    // No listed port matched the device, so there is no warning.
    return {};
}

}  // namespace quill::cli
