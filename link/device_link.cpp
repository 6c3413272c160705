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

Transport* DeviceLink::Active() {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        return serial;
    }
    if (auto* socket = std::get_if<CClientSocket>(&transport_)) {
        return socket;
    }
    return nullptr;
}

OpenResult DeviceLink::OpenLink(const LinkSettings& settings) {
    if (Active() != nullptr) {
        return {false, EBUSY};  // one link holds one transport: the one held stays open, as it is
    }
    mode_ = settings.mode;
    lost_ = {};
    stopAt_ = StopAt::FirstStop;  // a new run: the image is not across yet
    OpenResult result;
    if (IsSerial(mode_)) {
        auto& serial = transport_.emplace<SerialTransport>(frontEnd_);
        if (channels_ == nullptr) {
            if (serial.Open(settings.portName, settings.baudIndex, &result.osError) == 0) {
                transport_.emplace<std::monostate>();
                return result;
            }
        } else if (Channel* line =
                       channels_->SerialChannel(settings.portName, settings.baudIndex)) {
            serial.OpenOn(*line, settings.baudIndex);
        } else {
            transport_.emplace<std::monostate>();
            result.osError = ENODEV;
            return result;
        }
    } else {
        const std::string address =
            settings.host.empty() ? FormatAddress(settings.address) : settings.host;
        const auto port = static_cast<std::uint16_t>(settings.tcpPort & 0xFFFF);
        auto& socket = transport_.emplace<CClientSocket>(frontEnd_);
        bool created = true;
        if (channels_ == nullptr) {
            created = socket.Create();
        } else if (SocketChannel* line = channels_->TcpChannel(address, port)) {
            socket.CreateOn(*line);
        } else {
            transport_.emplace<std::monostate>();
            result.osError = ECONNREFUSED;
            return result;
        }
        if (!created || !socket.Connect(address, port)) {
            result.osError = socket.LastError();
            result.hostNotFound = socket.HostNotFound();
            transport_.emplace<std::monostate>();
            return result;
        }
    }
    if (Transport* t = Active()) {
        t->SetTap(tap_);
    }
    connected_ = true;
    result.ok = true;
    return result;
}

void DeviceLink::CloseLink() {
    if (Transport* t = Active()) {
        t->Close();
    }
    transport_.emplace<std::monostate>();
    connected_ = false;
}

bool DeviceLink::Pause(int ms) {
    Transport* t = Active();
    if (t == nullptr) {
        return !StopReached(frontEnd_, stopAt_);
    }
    Channel& line = t->channel();
    return WaitOn(line, frontEnd_, 0, line.Now() + Ms(ms), stopAt_).end != WaitEnd::Cancelled;
}

void DeviceLink::SetStopAt(StopAt at) {
    stopAt_ = at;
    if (Transport* t = Active()) {
        t->SetStopAt(at);
    }
}

TimePoint DeviceLink::Now() {
    Transport* t = Active();
    return t != nullptr ? t->channel().Now() : Clock::now();
}

IoResult DeviceLink::SerialFailed(const IoResult& r, std::string_view message) {
    if (r.error == IoError::Gone) {
        if (lost_.error == IoError::Gone) {
            return lost_;
        }
        lost_ = r;
    }
    frontEnd_.ShowMessage(message);
    return r;
}

IoResult DeviceLink::Send(const std::uint8_t* bytes, int count) {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        if (lost_.error == IoError::Gone) {
            return lost_;  // the device went away: shown once already
        }
        const IoResult r = serial->Write(bytes, count);
        if (r.error == IoError::Failed || r.error == IoError::Gone) {
            return SerialFailed(r, "Write COM ERROR");
        }
        Tap(true, bytes, r.count);
        return r;
    }
    Transport* t = Active();
    if (t == nullptr) {
        return {0, IoError::NotOpen};
    }
    const IoResult r = t->Write(bytes, count);
    Tap(true, bytes, r.count);
    return r;
}

IoResult DeviceLink::SendFrame(const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return {0, IoError::NotOpen};
    }
    if (count <= 0) {
        return {};
    }
    return Send(bytes, count);
}

IoResult DeviceLink::ReadBytes(std::uint8_t* buffer, int count) {
    return Read(buffer, count, Clock::duration::max(), false);
}

IoResult DeviceLink::Read(std::uint8_t* buffer, int count, Clock::duration limit,
                          bool quietIfGone) {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        if (lost_.error == IoError::Gone) {
            return lost_;
        }
        const IoResult r = serial->ReadWithin(buffer, count, limit);
        if (quietIfGone && r.error == IoError::Gone) {
            lost_ = r;  // gone for the rest of this open, as if it had been told
            return r;
        }
        if (r.error == IoError::Failed || r.error == IoError::Gone) {
            return SerialFailed(r, "Read COM ERROR");
        }
        Tap(false, buffer, r.count);
        return r;
    }
    auto* socket = std::get_if<CClientSocket>(&transport_);
    if (socket == nullptr) {
        if (IsSerial(mode_)) {
            frontEnd_.ShowMessage("COM not Open");
        }
        return {0, IoError::NotOpen};  // no connection to read from
    }
    const IoResult r = socket->ReadWithin(buffer, count, limit);
    Tap(false, buffer, r.count);
    return r;
}

ByteRead DeviceLink::ReadByte() {
    ByteRead read;
    read.io = ReadBytes(&read.byte, 1);
    return read;
}

ByteRead DeviceLink::ReadByteWithin(Clock::duration limit, bool quietIfGone) {
    ByteRead read;
    read.io = Read(&read.byte, 1, limit, quietIfGone);
    return read;
}

ByteRead DeviceLink::ReadByteBehind() {
    const Transport* t = Active();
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
    for (int rounds = 0; rounds < 16; ++rounds) {
        const IoResult r = t->TakeWaiting(scrap, static_cast<int>(sizeof scrap));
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

IoResult DeviceLink::WriteByte(int value) {
    if (!connected_) {
        return {0, IoError::NotOpen};
    }
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    return Send(&byte, 1);
}

IoResult DeviceLink::WriteBlock(const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return {0, IoError::NotOpen};
    }
    return Send(bytes, count);
}

}  // namespace quill
