// The one connection to the reader, over a serial port or TCP, chosen at OpenLink.
//
// The engine calls these operations with the mode the link was opened with; each dispatches to
// the transport of that mode. Results follow one rule: counts of bytes moved, 0 for nothing moved
// (and for a refused open or a serial failure), -1 for a socket error and, from ReadByte and
// WriteByte, for no byte. Nothing here throws.
//
// Ownership: the front end owns exactly one DeviceLink for its whole life and hands it to the
// engine by reference. The link owns its transport only while open: the serial descriptor or one
// CClientSocket, created by OpenLink and destroyed by CloseLink or by the OpenLink that failed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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
    // `frontEnd` receives the serial transport's messages and every wait's hook calls; it must
    // outlive the link.
    explicit DeviceLink(FrontEnd& frontEnd) : frontEnd_(frontEnd) {}
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // 1 when the link is open, 0 when opening failed (no message; LastOsError() tells why).
    // The settings' mode becomes the link's mode first, whether or not the open succeeds.
    int OpenLink(const LinkSettings& settings);
    // Closes the transport of `mode`. Always 1.
    int CloseLink(LinkMode mode);
    // The transport's count of bytes sent; 0 when not connected.
    int SendFrame(LinkMode mode, const std::uint8_t* bytes, int count);
    // One read of up to count bytes. Serial: 0..count after discarding older input, within
    // 1000 ms. Tcp: 1..count as soon as any arrived, 0 when the reader closed, -1 on an error
    // (or when no socket is open).
    int ReadBytes(LinkMode mode, std::uint8_t* buffer, int count);
    // The byte read as 0..255, or -1 when the read brought no byte.
    int ReadByte(LinkMode mode);
    // Sends the low 8 bits of value. The byte's value, or -1 when not connected or nothing went.
    int WriteByte(LinkMode mode, int value);
    // Sends count bytes in one transport call; the result is dropped.
    void WriteBlock(LinkMode mode, const std::uint8_t* bytes, int count);

    bool connected() const { return connected_; }
    LinkMode mode() const { return mode_; }
    bool HasSocket() const { return socket_.has_value(); }
    bool HoldsSerialPort() const { return serial_.held(); }
    // errno of the last failure the transports saw (open, read or write), 0 if none.
    int LastOsError() const { return lastOsError_; }
    // True once the TCP reader closed the connection during this open.
    bool PeerClosed() const { return peerClosed_; }

    void SetTap(LinkTap* tap) { tap_ = tap; }

    // Where the run builds the request frame and reads the reply. Never cleared by the link.
    std::array<std::uint8_t, 256> txBuffer{};
    std::array<std::uint8_t, 256> rxBuffer{};

  private:
    int Send(LinkMode mode, const std::uint8_t* bytes, int count);
    void Tap(bool toReader, const std::uint8_t* bytes, int count) {
        if (tap_ != nullptr && count > 0) {
            tap_->OnBytes(toReader, bytes, count);
        }
    }

    FrontEnd& frontEnd_;
    std::optional<CClientSocket> socket_;
    SerialHandle serial_;
    LinkMode mode_ = LinkMode::Serial;
    bool connected_ = false;
    int lastOsError_ = 0;
    bool peerClosed_ = false;
    LinkTap* tap_ = nullptr;
};

// The dotted text of an address, leftmost field first, no leading zeros: 192.168.1.100.
std::string FormatAddress(const std::array<std::uint8_t, 4>& address);

}  // namespace quill
