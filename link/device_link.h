// The one connection to the reader, over a serial port or TCP, chosen at OpenLink.
//
// Ownership. Whoever runs an upgrade owns the DeviceLink for it and hands it to the engine by
// reference: the window one for its whole life, the CLI's single upgrade one for the run, the
// fleet one for each reader's run. A link serves one run at a time, on the thread of that run.
// The link owns its transport only while open: the serial port or one CClientSocket, created by
// OpenLink and destroyed by CloseLink or by the OpenLink that failed. The caller keeps the
// buffers it passes; the link holds no pointer to them after the call.
//
// Mode. OpenLink picks the transport once, from the settings' mode, and the link holds exactly
// that one until CloseLink; every other call works on what is held and takes no mode.
//
// Time. The link has no limits of its own: every wait is the transport's. A serial read gives up
// 1000 ms after it began, a serial write after 100 ms a byte + 500 ms; a TCP send or receive
// after 3000 ms without progress, a TCP connect after 20 s (serial_port.h, client_socket.h).
// Every wait ends early on the stop that the link's stop rule names (SetStopAt).
//
// Results. The open, every byte move and the pause return a LinkResult (link/link_result.h), the
// same for both transports: the count moved, why it stopped and the OS error; a read of one byte
// also the byte. Nothing here throws.
//
// Messages. The link shows the operator nothing: a result the operator must hear of carries its
// message (LinkText), which the engine hands to the run's front end as soon as the call returns
// (RunEvents::LinkMessage). Serial failures carry
// "Write COM ERROR" and "Read COM ERROR" (and "COM not Open" for a read with no port), each failing
// call its own, except a device that went away: that is carried once, and every later serial
// read or write of this open returns {0, Gone} at once and without a message, so the run can
// end. TCP results carry none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "link/channel_factory.h"
#include "link/client_socket.h"
#include "link/frontend.h"  // RunHooks
#include "link/serial_port.h"

namespace quill {

class DeviceLink {
  public:
    // `hooks` are asked for the stops and receive every wait's hook calls; they must outlive
    // the link. `channels`, when given, supplies the channel of every open instead of a device or a
    // socket (link/channel_factory.h); not owned, it must outlive the link. Null: the real thing.
    explicit DeviceLink(RunHooks& hooks, ChannelFactory* channels = nullptr)
        : hooks_(hooks), channels_(channels) {}
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Opens the transport of the settings' mode: {None} when open. The mode becomes the link's
    // mode first, whether or not the open succeeds. A failed open holds nothing afterwards and
    // carries no message: {Failed, errno} (ENOENT, EBUSY, ECONNREFUSED...), {TimedOut,
    // ETIMEDOUT}, {Cancelled, EINTR} for a stop during the connect, {HostNotFound, ENXIO} for a
    // TCP host name that did not resolve. On a link that is open already nothing happens
    // ({Failed, EBUSY}): one link holds one transport, and the one held (its port, its socket,
    // its mode) stays as it is.
    LinkResult OpenLink(const LinkSettings& settings);
    // Lets what was sent go out and releases whatever transport is held. Safe when closed.
    void CloseLink();
    // Sends count bytes in one transport call. {0, NotOpen} when the link is not open, {0, None}
    // for a count of 0 or less.
    LinkResult SendFrame(const std::uint8_t* bytes, int count);
    // One read of up to count bytes into buffer. Serial: 0..count within 1000 ms (bytes that came
    // since the last write began are returned at once), None also for a short count. TCP:
    // 1..count as soon as any arrived, else TimedOut, PeerClosed or Failed. With no port open:
    // both give {0, NotOpen}, in serial mode with "COM not Open".
    LinkResult ReadBytes(std::uint8_t* buffer, int count);
    // ReadBytes of one byte, into the result's `byte`.
    LinkResult ReadByte();
    // ReadByte that gives up after `limit` (at most the transport's read limit; zero: only a
    // byte that is there already). `quietIfGone`: a serial device that went away during it
    // carries no message (a reader that restarts once it has the image).
    LinkResult ReadByteWithin(Clock::duration limit, bool quietIfGone = false);
    // Reads a byte right behind the last one read, waiting as long as the second byte of a
    // doubled answer may still take to come on this line (Transport::BehindWindow; on TCP, and on
    // a line faster than its rate, only what is there already).
    LinkResult ReadByteBehind();
    // Drops the input waiting now, unread (shown to the tap as dropped): it came before the
    // message about to be written, so it answers an earlier one. Returns how many bytes went;
    // takes at most a few KiB, so a reader that never stops talking cannot hold the tool here.
    int DropWaiting();
    // Sends the low 8 bits of value: count 1 when the byte went.
    LinkResult WriteByte(int value);
    // Sends count bytes in one transport call, like SendFrame but also for a count of 0.
    LinkResult WriteBlock(const std::uint8_t* bytes, int count);

    // Waits `ms` on the link's clock, calling the wait hook: {None} once the time has passed,
    // {Cancelled} when a stop was asked for.
    LinkResult Pause(int ms);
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
    // The serial line's rate in bits a second; 0 for TCP, a closed link or an unknown rate.
    int LineBitsPerSecond() const;

    void SetTap(LinkTap* tap);

  private:
    Transport* Active();
    LinkResult Send(const std::uint8_t* bytes, int count);
    void Tap(bool toReader, const std::uint8_t* bytes, int count) {
        if (tap_ != nullptr && count > 0) {
            tap_->OnBytes(toReader, bytes, count);
        }
    }
    // The serial failure with its message; a device that went away only the first time, and
    // from then on the link stays lost until the next open.
    LinkResult SerialFailed(const LinkResult& r, LinkMessage message);
    // One read by the transport's rules, giving up after `limit` at the latest (the transport's
    // own limit when that is shorter); `quietIfGone` as for ReadByteWithin.
    LinkResult Read(std::uint8_t* buffer, int count, Clock::duration limit, bool quietIfGone);

    RunHooks& hooks_;
    ChannelFactory* channels_;
    std::variant<std::monostate, SerialTransport, CClientSocket> transport_;
    LinkMode mode_ = LinkMode::Serial;
    bool connected_ = false;
    // The serial device went away during this open: its failure, repeated by every later
    // serial read and write without a message. Cleared by the next open.
    LinkResult lost_{};
    StopAt stopAt_ = StopAt::FirstStop;
    LinkTap* tap_ = nullptr;
};

// The dotted text of an address, leftmost field first, no leading zeros: 192.168.1.100.
std::string FormatAddress(const std::array<std::uint8_t, 4>& address);

}  // namespace quill
