/*
 * DeviceLink holds at most one transport in a variant: nothing, a serial port or a TCP socket.
 * OpenLink fills the variant from a real device or from the channel factory, and CloseLink or a
 * failed open empties it again. Each byte move looks at which alternative is held and sends the
 * call to it. A serial failure gets an operator message, and a device that went away is recorded
 * in lost_ so that later serial calls repeat that failure silently. Every byte that moves, and
 * every byte that is dropped, is shown to the tap.
 */
#include "link/device_link.h"

#include <cerrno>
#include <cstdio>

namespace quill {

std::string FormatAddress(const std::array<std::uint8_t, 4>& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{address[0]}, unsigned{address[1]},
                  unsigned{address[2]}, unsigned{address[3]});
    return text;
}

// Null means monostate; every method uses this to tell an open link from a closed one.
Transport* DeviceLink::Active() {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        return serial;
    }
    if (auto* socket = std::get_if<CClientSocket>(&transport_)) {
        return socket;
    }
    return nullptr;
}

LinkResult DeviceLink::OpenLink(const LinkSettings& settings) {
    if (Active() != nullptr) {
        // one link holds one transport: the one held stays open, as it is
        return {0, LinkError::Failed, EBUSY};
    }
    mode_ = settings.mode;
    // The previous open's lost device must not make this open's calls return Gone.
    lost_ = {};
    stopAt_ = StopAt::FirstStop;  // a new run: the image is not across yet
    if (IsSerial(mode_)) {
        auto& serial = transport_.emplace<SerialTransport>(hooks_);
        if (channels_ == nullptr) {
            if (const LinkResult r = serial.Open(settings.portName, settings.baudIndex); !r.ok()) {
                // Resetting to monostate destroys the half-built transport, so a failed open holds
                // nothing.
                transport_.emplace<std::monostate>();
                return r;
            }
        } else if (Channel* line =
                       channels_->SerialChannel(settings.portName, settings.baudIndex)) {
            serial.OpenOn(*line, settings.baudIndex);
        } else {
            transport_.emplace<std::monostate>();
            return {0, LinkError::Failed, ENODEV};
        }
    } else {
        const std::string address =
            settings.host.empty() ? FormatAddress(settings.address) : settings.host;
        // Only the low 16 bits are kept: a tcpPort of 65537 becomes 1.
        const auto port = static_cast<std::uint16_t>(settings.tcpPort & 0xFFFF);
        auto& socket = transport_.emplace<CClientSocket>(hooks_);
        LinkResult r;
        // With a factory, r stays the default {None}, so Connect always runs on the given channel.
        if (channels_ == nullptr) {
            r = socket.Create();
        } else if (SocketChannel* line = channels_->TcpChannel(address, port)) {
            socket.CreateOn(*line);
        } else {
            transport_.emplace<std::monostate>();
            return {0, LinkError::Failed, ECONNREFUSED};
        }
        if (r.ok()) {
            r = socket.Connect(address, port);
        }
        if (!r.ok()) {
            transport_.emplace<std::monostate>();
            return r;
        }
    }
    // The new transport gets the link's current tap, which may have been set while the link was
    // closed.
    if (Transport* t = Active()) {
        t->SetTap(tap_);
    }
    connected_ = true;
    return {};
}

void DeviceLink::CloseLink() {
    if (Transport* t = Active()) {
        // The transport is closed first; the emplace below then destroys it. On a closed link
        // there is nothing to close.
        t->Close();
    }
    transport_.emplace<std::monostate>();
    connected_ = false;
}

LinkResult DeviceLink::Pause(int ms) {
    const LinkResult stopped{0, LinkError::Cancelled};
    Transport* t = Active();
    if (t == nullptr) {
        // With no transport there is no clock to wait on, so only a pending stop is reported.
        return StopReached(hooks_, stopAt_) ? stopped : LinkResult{};
    }
    Channel& line = t->channel();
    const LinkResult w = WaitOn(line, hooks_, WaitFor::Nothing, line.Now() + Ms(ms), stopAt_);
    // The wait running out at its deadline is the normal end of a pause, so any result but
    // Cancelled counts as {None}.
    return w.error == LinkError::Cancelled ? stopped : LinkResult{};
}

void DeviceLink::SetStopAt(StopAt at) {
    stopAt_ = at;
    if (Transport* t = Active()) {
        t->SetStopAt(at);
    }
}

TimePoint DeviceLink::Now() {
    Transport* t = Active();
    // On a closed link the system clock is used, even when a factory supplies channels.
    return t != nullptr ? t->channel().Now() : Clock::now();
}

LinkResult DeviceLink::SerialFailed(const LinkResult& r, LinkMessage message) {
    if (r.error == LinkError::Gone) {
        // lost_ was stored without a message, so repeated Gone failures return it silently.
        if (lost_.error == LinkError::Gone) {
            return lost_;
        }
        lost_ = r;
    }
    LinkResult told = r;
    told.message = message;
    return told;
}

LinkResult DeviceLink::Send(const std::uint8_t* bytes, int count) {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        if (lost_.error == LinkError::Gone) {
            return lost_;  // the device went away: told once already
        }
        const LinkResult r = serial->Write(bytes, count);
        // Only Failed and Gone get a message; a timed-out write returns as it is.
        if (r.error == LinkError::Failed || r.error == LinkError::Gone) {
            return SerialFailed(r, LinkMessage::WriteComError);
        }
        Tap(true, bytes, r.count);
        return r;
    }
    Transport* t = Active();
    if (t == nullptr) {
        return {0, LinkError::NotOpen};
    }
    const LinkResult r = t->Write(bytes, count);
    Tap(true, bytes, r.count);
    return r;
}

LinkResult DeviceLink::SendFrame(const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return {0, LinkError::NotOpen};
    }
    if (count <= 0) {
        return {};
    }
    return Send(bytes, count);
}

LinkResult DeviceLink::ReadBytes(std::uint8_t* buffer, int count) {
    return Read(buffer, count, Clock::duration::max(), false);
}

LinkResult DeviceLink::Read(std::uint8_t* buffer, int count, Clock::duration limit,
                            bool quietIfGone) {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        if (lost_.error == LinkError::Gone) {
            return lost_;
        }
        const LinkResult r = serial->ReadWithin(buffer, count, limit);
        // lost_ is set directly, so this Gone never carries a message, and later calls return it
        // silently.
        if (quietIfGone && r.error == LinkError::Gone) {
            lost_ = r;  // gone for the rest of this open, as if it had been told
            return r;
        }
        if (r.error == LinkError::Failed || r.error == LinkError::Gone) {
            return SerialFailed(r, LinkMessage::ReadComError);
        }
        Tap(false, buffer, r.count);
        return r;
    }
    auto* socket = std::get_if<CClientSocket>(&transport_);
    if (socket == nullptr) {
        LinkResult notOpen{0, LinkError::NotOpen};  // no connection to read from
        // Neither transport is held: the message is added only when the link's mode is serial.
        if (IsSerial(mode_)) {
            notOpen.message = LinkMessage::ComNotOpen;
        }
        return notOpen;
    }
    const LinkResult r = socket->ReadWithin(buffer, count, limit);
    Tap(false, buffer, r.count);
    return r;
}

LinkResult DeviceLink::ReadByte() {
    return ReadByteWithin(Clock::duration::max());
}

LinkResult DeviceLink::ReadByteWithin(Clock::duration limit, bool quietIfGone) {
    std::uint8_t byte = 0;
    LinkResult read = Read(&byte, 1, limit, quietIfGone);
    // The byte is filled in only when exactly one arrived; otherwise it keeps the result's
    // default.
    if (read.count == 1) {
        read.byte = byte;
    }
    return read;
}

LinkResult DeviceLink::ReadByteBehind() {
    const Transport* t = Active();
    // On a closed link the window is zero; the read then returns NotOpen anyway.
    return ReadByteWithin(t != nullptr ? t->BehindWindow() : Clock::duration::zero());
}

int DeviceLink::LineBitsPerSecond() const {
    const auto* serial = std::get_if<SerialTransport>(&transport_);
    return serial != nullptr ? serial->bitsPerSecond() : 0;
}

int DeviceLink::DropWaiting() {
    Transport* t = Active();
    if (t == nullptr || !connected_) {
        return 0;
    }
    int dropped = 0;
    std::uint8_t scrap[256];
    // At most 16 × 256 = 4096 bytes are dropped per call, so a reader that never stops talking
    // cannot hold the tool here.
    for (int rounds = 0; rounds < 16; ++rounds) {
        const LinkResult r = t->TakeWaiting(scrap, static_cast<int>(sizeof scrap));
        if (r.count <= 0) {
            break;
        }
        if (tap_ != nullptr) {
            tap_->OnDropped(scrap, r.count);
        }
        dropped += r.count;
    }
    return dropped;
}

void DeviceLink::SetTap(LinkTap* tap) {
    tap_ = tap;
    if (Transport* t = Active()) {
        t->SetTap(tap);
    }
}

LinkResult DeviceLink::WriteByte(int value) {
    if (!connected_) {
        return {0, LinkError::NotOpen};
    }
    // Only the low byte is sent: 0x118 goes out as 0x18.
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    return Send(&byte, 1);
}

LinkResult DeviceLink::WriteBlock(const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return {0, LinkError::NotOpen};
    }
    return Send(bytes, count);
}

}  // namespace quill
