// A small fake of /sys and /dev for port discovery: the devices a test machine does not have.
#pragma once

#include <string>

#include "link/port_discovery.h"

namespace quill::testing {

inline constexpr const char* kFtdiById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
inline constexpr const char* kAcmById = "usb-Arduino__www.arduino.cc__85734323-if00";

// Builds under `root` (which must exist):
//   sys/  ttyUSB0 on ftdi_sio (0403:6001, serial A50285BI, "FTDI" "FT232R USB UART",
//         latency_timer 16); ttyACM0 on cdc_acm (2341:0043, serial 85734323, manufacturer only);
//         ttyS0 on a pnp port; ttyS2 on a pnp port behind the serial core's port/ctrl devices of
//         newer kernels; ttyS1 and ttyS3, 8250 placeholders on the platform bus in the old and
//         the new layout; tty1, a virtual console without a device.
//   dev/serial/by-id/  links to ../../ttyUSB0 and ../../ttyACM0. The device nodes themselves
//         are not made (a test may link dev/ttyUSB0 to a pty).
DiscoveryRoots MakeFakeSerialTree(const std::string& root);

// The latency_timer file of the fake ttyUSB0.
std::string FakeLatencyTimerPath(const std::string& root);

}  // namespace quill::testing
