// Serial transport: one port on termios in raw mode, driven synchronously.
//
// Port names: "COM1" to "COM20" name /dev/ttyS0 to /dev/ttyS19; a name that starts with "/" is a
// device path opened as it stands; any other name names no device.
//
// Line: 8 data bits, no parity, one stop bit, no flow control, DTR and RTS raised, every byte
// passed unchanged (0x00, XON and XOFF included).
//
// Two rules shape every transfer: a write first discards output still queued, and a read first
// discards input that arrived before the read began. So each write waits, before it returns,
// until its bytes have left the port: the next write's discard can then never drop them.
// A pty has no untransmitted output: what the tool wrote is already in the far end's input, and
// discarding "output" there would drop bytes the far end has not read yet. On a pty the output
// discards (before a write and at close) are left out; the input discards stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/unique_fd.h"

namespace quill {

class FrontEnd;

// The line rates by baud index; any other index keeps the rate the port already had.
inline constexpr int kBaudRates[] = {9600, 19200, 38400, 57600, 115200};
inline constexpr int kReadLimitMs = 1000;     // a read gives up this long after it began
inline constexpr int kWritePerByteMs = 100;   // a write of n bytes may take
inline constexpr int kWriteConstantMs = 500;  //   n * 100 ms + 500 ms

// The link's serial port handle: the open descriptor (exclusive, locked) and the line's rate.
struct SerialHandle {
    UniqueFd fd;
    int bitsPerSecond = 0;        // 0 when the rate is unknown: no wire-time floor then
    bool pseudoTerminal = false;  // the far end is a program on a pty, not a UART
    bool held() const { return fd.valid(); }
};

// The device path a port name stands for, or "" when the name names none.
std::string SerialDevicePath(std::string_view portName);

// Opens and configures the port. Returns 1 when open, 0 otherwise (a port already held stays
// untouched; *osError, when given, receives errno of the failure). Shows no message.
// The open is exclusive: TIOCEXCL against other openers and flock() against other programs
// (root passes TIOCEXCL, not the lock).
int OpenSerialPort(SerialHandle& handle, std::string_view portName, std::int32_t baudIndex,
                   int* osError = nullptr);

// Writes `count` bytes after discarding untransmitted output. Returns the count written, which is
// less than count when the write limit (100 ms a byte + 500 ms) ran out. Returns only once the
// output queue is empty and the bytes' wire time at the line's rate has passed since the write
// began, or the limit has run out. "COM not Open" and "Write COM ERROR" go through ShowMessage
// and give 0. Calls frontEnd.OnWait() at least every 20 ms while it waits.
int SerialWrite(SerialHandle& handle, FrontEnd& frontEnd, const std::uint8_t* bytes, int count,
                int* osError = nullptr);

// Discards input that is already queued, then reads until `count` bytes have arrived or 1000 ms
// have passed since the call began. Returns the count read (0 when nothing came, no message).
// "COM not Open" and "Read COM ERROR" go through ShowMessage and give 0. Calls
// frontEnd.OnWait() at least every 20 ms while it waits.
int SerialRead(SerialHandle& handle, FrontEnd& frontEnd, std::uint8_t* buffer, int count,
               int* osError = nullptr);

// Discards both directions, releases exclusivity and closes. The handle holds nothing after it.
void CloseSerialPort(SerialHandle& handle);

}  // namespace quill
