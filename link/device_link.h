// The one connection to the reader, over a serial port or TCP, chosen at OpenLink.
//
// OpenLink picks the transport once, from the settings' mode, and the link holds exactly that one
// until CloseLink: the mode is kept here, so the mode the callers pass is only a formality, and
// CloseLink always releases what is held. The transport runs on the real device or socket, or on
// the channels of the factory the link was given (link/channel_factory.h; tests and fuzzing).
// Results follow one rule: counts of bytes moved, 0 for nothing moved (and for a refused open or
// a serial failure), -1 for a socket error and, from ReadByte and WriteByte, for no byte.
// Nothing here throws.
//
// Serial failures reach the operator as "Write COM ERROR" and "Read COM ERROR" (and "COM not
// Open" for a read with no port), each failing call with its own message, except a device that
// went away: that is shown once, the link is Lost() from then on, and every later serial
// operation returns at once with nothing, so the run can end.
//
// Ownership: whoever runs an upgrade owns the DeviceLink for it and hands it to the engine by
// reference: the window one for its whole life, the CLI's single upgrade one for the run, the
// fleet one for each reader's run. A link serves one run at a time, on the thread of that run.
// The link owns its transport only while open: the serial port or one CClientSocket, created by
// OpenLink and destroyed by CloseLink or by the OpenLink that failed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "link/channel_factory.h"
#include "link/client_socket.h"
#include "link/frontend.h"
#include "link/serial_port.h"

namespace quill {

// Sees every byte that crosses the link, for diagnostics. Not owned by the link.
class LinkTap {
  public:
    virtual ~LinkTap() = default;
    // toReader: bytes the tool sent (as far as the transport took them) or received.
    virtual void OnBytes(bool toReader, const std::uint8_t* bytes, int count) = 0;
};

class DeviceLink {
  public:
    // `frontEnd` receives the serial messages and every wait's hook calls; it must outlive the
    // link. `channels`, when given, supplies the channel of every open instead of a device or a
    // socket (link/channel_factory.h); not owned, it must outlive the link. Null: the real thing.
    explicit DeviceLink(FrontEnd& frontEnd, ChannelFactory* channels = nullptr)
        : frontEnd_(frontEnd), channels_(channels) {}
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // 1 when the link is open, 0 when opening failed (no message; LastOsError() tells why).
    // The settings' mode becomes the link's mode first, whether or not the open succeeds. On a
    // link that is open already nothing happens and the result is 0: one link holds one
    // transport, and the one held (its port, its socket, its mode) stays as it is.
    int OpenLink(const LinkSettings& settings);
    // Closes whatever transport is held (the mode argument is not needed). Always 1.
    int CloseLink(LinkMode mode);
    // The transport's count of bytes sent; 0 when not connected.
    int SendFrame(LinkMode mode, const std::uint8_t* bytes, int count);
    // One read of up to count bytes. Serial: 0..count within 1000 ms (bytes that came since the
    // last write began are returned at once). Tcp: 1..count as soon as any arrived, 0 when the
    // reader closed, -1 on an error (or when no socket is open).
    int ReadBytes(LinkMode mode, std::uint8_t* buffer, int count);
    // The byte read as 0..255, or -1 when the read brought no byte.
    int ReadByte(LinkMode mode);
    // Sends the low 8 bits of value. The byte's value, or -1 when not connected or nothing went.
    int WriteByte(LinkMode mode, int value);
    // Sends count bytes in one transport call; the result is dropped.
    void WriteBlock(LinkMode mode, const std::uint8_t* bytes, int count);

    // Waits `ms` on the link's clock, calling the wait hook. False when a stop was asked for.
    bool Pause(int ms);
    // Which stop request ends the link's waits early (link/wait.h). Every OpenLink starts at
    // StopAt::FirstStop; the sender moves to StopAt::SecondStop once its first end of
    // transmission has been written, so that a first stop no longer cuts the reader's answer.
    void SetStopAt(StopAt at);
    StopAt stopAt() const { return stopAt_; }
    // The link's clock: the system's, or that of the channel the factory gave (simulated time on
    // an in-memory line).
    TimePoint Now();

    bool connected() const { return connected_; }
    LinkMode mode() const { return mode_; }
    bool HasSocket() const { return std::holds_alternative<CClientSocket>(transport_); }
    bool HoldsSerialPort() const { return std::holds_alternative<SerialTransport>(transport_); }
    // errno of the last failure the transports saw (open, read or write), 0 if none.
    int LastOsError() const { return lastOsError_; }
    // True once the TCP reader closed the connection during this open.
    bool PeerClosed() const { return peerClosed_; }
    // True once the serial device went away during this open (shown once, then silent).
    bool Lost() const { return lost_; }
    // The last OpenLink failed because the host name did not resolve.
    bool HostNotFound() const { return hostNotFound_; }

    void SetTap(LinkTap* tap) { tap_ = tap; }

  private:
    Transport* Active();
    int Send(const std::uint8_t* bytes, int count);
    void Tap(bool toReader, const std::uint8_t* bytes, int count) {
        if (tap_ != nullptr && count > 0) {
            tap_->OnBytes(toReader, bytes, count);
        }
    }
    // Shows the serial failure message; a device that went away only the first time.
    void SerialFailed(const IoResult& r, std::string_view message);

    FrontEnd& frontEnd_;
    ChannelFactory* channels_;
    std::variant<std::monostate, SerialTransport, CClientSocket> transport_;
    LinkMode mode_ = LinkMode::Serial;
    bool connected_ = false;
    int lastOsError_ = 0;
    bool peerClosed_ = false;
    bool lost_ = false;
    bool hostNotFound_ = false;
    StopAt stopAt_ = StopAt::FirstStop;
    LinkTap* tap_ = nullptr;
};

// The dotted text of an address, leftmost field first, no leading zeros: 192.168.1.100.
std::string FormatAddress(const std::array<std::uint8_t, 4>& address);

}  // namespace quill
