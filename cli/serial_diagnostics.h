// What the command-line tool tells an operator about a serial port beyond "it failed": where the
// discovery looks, why an open failed, which program holds a port, and a slow USB adapter.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "link/port_discovery.h"

namespace quill::cli {

// The discovery roots: /sys and /dev, or QUILLMERE_SYSFS_ROOT and QUILLMERE_DEV_ROOT when they
// are set to an absolute path (tests point them at a tree of their own).
DiscoveryRoots RootsFromEnvironment();

struct DeviceHolder {
    pid_t pid = 0;
    std::string name;  // the process's command name from /proc, "" when unreadable
};

// The processes other than this one that have `devicePath` open, found through the links in
// /proc/PID/fd. Bounded: at most kMaxProcesses processes and kMaxDescriptors links are looked at;
// whatever cannot be read (other users' processes, processes that end meanwhile) is skipped.
inline constexpr int kMaxProcesses = 4096;
inline constexpr int kMaxDescriptors = 65536;
std::vector<DeviceHolder> FindDeviceHolders(const std::string& devicePath,
                                            const std::string& procRoot = "/proc");

// The reason line for a serial port that could not be opened, from the name the operator gave
// and errno of the failure. Tells apart a missing device, a refused permission and a port in use.
std::string DescribeSerialOpenFailure(std::string_view portName, int osError,
                                      const std::string& procRoot = "/proc");

// "" unless `devicePath` is a USB-serial adapter whose latency timer is above 1 ms; then one line
// saying so, with the sysfs file and the command that lowers it. Every block of a stop-and-wait
// transfer waits for its one-byte answer, which such an adapter holds back for the timer's length.
std::string LatencyWarning(const std::string& devicePath, const DiscoveryRoots& roots);

}  // namespace quill::cli
