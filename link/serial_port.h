// Serial transport: one port on termios in raw mode, driven synchronously.
//
// Port names: "COM1" to "COM20" name /dev/ttyS0 to /dev/ttyS19; a name that starts with "/" is a
// device path opened as it stands; any other name names no device.
//
// Line: 8 data bits, no parity, one stop bit, no flow control, DTR and RTS raised, every byte
// passed unchanged (0x00, XON and XOFF included).
//
// The rule that pairs answers with messages: input waiting when a write begins is discarded (it
// came before this message, so it is stale); bytes that arrive after a write began are kept, in
// order, for the reads that follow, until the next write. A read returns bytes already waiting
// at once and otherwise waits until its count has come or 1000 ms have passed since it began. So
// a reply, an ACK or the second CAN of a cancel is never lost, however fast the reader or the
// line.
//
// A write returns once the output queue is empty and the bytes' wire time at the line's rate
// (10 bits a byte) has passed since it began, or as soon as the reader has answered: some USB
// adapters and every pty report "drained" while the bytes are still on their way, and without
// the floor the answer to a 1029-byte block at 9600 baud (1.07 s of wire time) would fall outside
// the 1000 ms read that follows. An answer proves the bytes arrived, so the floor never costs
// time once the reader has spoken, and the answer stays queued for the read.
//
// But no answer to this write can come while its own bytes still wait in the output queue: the
// reader does not have the message yet. A byte that comes then answers an earlier message (a
// reader that held its answer to a copy past the read limit, while the next copy went out), so
// it is dropped (counted in `dropped`) and the write waits on; only a CAN is kept for the next
// read, since the reader may be giving up as it reads. Taken as the answer, such a byte would end
// the write early, and the next write's discard of output would cut this message short and leave
// the reader in the middle of it. A pty reports no queue, and the rule is left out there.
//
// A doubled answer is one answer. A reader that answers twice (ACK ACK, an ask sent twice) puts
// the second byte on the wire right behind the first, so on a line with real wire time it comes
// one byte time later, after the tool has begun its next write, where the discard above no longer
// catches it. On a line that paces its bytes the reader has the last byte of a write no sooner
// than the wire time of the bytes before it, and cannot answer sooner; so a byte that arrives
// before then (less half a byte time) and repeats the last byte read is dropped as the second
// half of the pair (the write's result counts it in `dropped`). A one-byte write (EOT) leaves no
// such room: BehindWindow() tells the sender how long to look for a second byte first. A line
// faster than its rate (a pty, a USB CDC-ACM device) delivers both bytes of a pair at once, where
// the discard drops the second; there a genuine answer may come at once, so once any answer has
// come sooner than its write's bytes could have arrived, this open drops nothing more that way.
//
// A pty has no untransmitted output: what the tool wrote is already in the far end's input, and
// discarding "output" there would drop bytes the far end has not read yet. On a pty the output
// discards (before a write and at close) are left out; the input discards stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/serial_names.h"
#include "link/transport.h"
#include "link/unique_fd.h"

namespace quill {

class RunHooks;

inline constexpr int kReadLimitMs = 1000;     // a read gives up this long after it began
inline constexpr int kWritePerByteMs = 100;   // a write of n bytes may take
inline constexpr int kWriteConstantMs = 500;  //   n * 100 ms + 500 ms

// An open serial device: the descriptor (exclusive, locked, configured) and the line's rate.
struct SerialHandle {
    UniqueFd fd;
    int bitsPerSecond = 0;        // 0 when the rate is unknown: no wire-time floor then
    bool pseudoTerminal = false;  // the far end is a program on a pty, not a UART
    bool held() const { return fd.valid(); }
};

// Opens and configures the device: {None} when open, otherwise {Failed, errno of the failure} (a
// port already held stays untouched: EBUSY). The open is exclusive: TIOCEXCL against other
// openers and flock() against other programs (root passes TIOCEXCL, not the lock).
LinkResult OpenSerialHandle(SerialHandle& handle, std::string_view portName,
                            std::int32_t baudIndex);
// OpenSerialHandle as the named port operation: 1 when open, 0 otherwise (*osError, when given,
// receives errno of the failure).
int OpenSerialPort(SerialHandle& handle, std::string_view portName, std::int32_t baudIndex,
                   int* osError = nullptr);

// Discards both directions (input only on a pty), releases exclusivity and closes.
void CloseSerialPort(SerialHandle& handle);

// The serial rules above, on a device or on a channel the link was given (channel_factory.h).
// Shows no message: the link's results carry "Read COM ERROR" and "Write COM ERROR" to its caller.
class SerialTransport final : public Transport {
  public:
    explicit SerialTransport(RunHooks& frontEnd) : frontEnd_(frontEnd) {}
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;
    ~SerialTransport() override { Close(); }

    // Opens the device as OpenSerialHandle does.
    LinkResult Open(std::string_view portName, std::int32_t baudIndex);
    // Runs on `line` instead of a device, at the rate of `baudIndex` (another index: no
    // wire-time floor). `line` is not owned and must outlive the open.
    void OpenOn(Channel& line, std::int32_t baudIndex);

    // Discards stale input, writes all bytes within 100 ms a byte + 500 ms, then waits as told
    // above. {count}; {count taken, None} when the limit ran out; Gone / Failed; Cancelled.
    LinkResult Write(const std::uint8_t* bytes, int count) override;
    // {0..count} within 1000 ms; Gone when the device went away; Failed; Cancelled.
    LinkResult Read(std::uint8_t* buffer, int count) override;
    LinkResult ReadWithin(std::uint8_t* buffer, int count, Clock::duration limit) override;
    LinkResult TakeWaiting(std::uint8_t* buffer, int count) override;
    Clock::duration BehindWindow() const override;
    void Close() override;
    Channel& channel() override { return *channel_; }

    bool held() const { return channel_ != nullptr; }
    bool pseudoTerminal() const { return handle_.pseudoTerminal; }
    int bitsPerSecond() const { return bitsPerSecond_; }

  private:
    enum class Drop : std::uint8_t { Early, Repeat };
    bool DropWaitingByte(Channel& line, Drop which);

    RunHooks& frontEnd_;
    SerialHandle handle_;
    std::optional<FdChannel> device_;
    Channel* channel_ = nullptr;
    int bitsPerSecond_ = 0;
    // A byte taken off the line while a write waited, kept for the next read.
    int kept_ = -1;
    int lastRead_ = -1;       // the last byte a read returned, -1 before any
    bool readSinceWrite_ = true;  // a read returned bytes since the last write began
    bool fastLine_ = false;       // an answer came before the wire time of the write it answered
};

}  // namespace quill
