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

int DeviceLink::OpenLink(const LinkSettings& settings) {
    if (Active() != nullptr) {
        return 0;  // one link holds one transport: the one held stays open, as it is
    }
    mode_ = settings.mode;
    lastOsError_ = 0;
    peerClosed_ = false;
    lost_ = false;
    hostNotFound_ = false;
    stopAt_ = StopAt::FirstStop;  // a new run: the image is not across yet
    if (IsSerial(mode_)) {
        auto& serial = transport_.emplace<SerialTransport>(frontEnd_);
        if (channels_ == nullptr) {
            if (serial.Open(settings.portName, settings.baudIndex, &lastOsError_) == 0) {
                transport_.emplace<std::monostate>();
                return 0;
            }
        } else if (Channel* line =
                       channels_->SerialChannel(settings.portName, settings.baudIndex)) {
            serial.OpenOn(*line, settings.baudIndex);
        } else {
            lastOsError_ = ENODEV;
            transport_.emplace<std::monostate>();
            return 0;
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
            lastOsError_ = ECONNREFUSED;
            return 0;
        }
        if (!created || !socket.Connect(address, port)) {
            lastOsError_ = socket.LastError();
            hostNotFound_ = socket.HostNotFound();
            transport_.emplace<std::monostate>();
            return 0;
        }
    }
    connected_ = true;
    return 1;
}

int DeviceLink::CloseLink(LinkMode) {
    if (Transport* t = Active()) {
        t->Close();
    }
    transport_.emplace<std::monostate>();
    connected_ = false;
    return 1;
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

void DeviceLink::SerialFailed(const IoResult& r, std::string_view message) {
    lastOsError_ = r.osError;
    if (r.error == IoError::Gone) {
        if (lost_) {
            return;
        }
        lost_ = true;
    }
    frontEnd_.ShowMessage(message);
}

int DeviceLink::Send(const std::uint8_t* bytes, int count) {
    Transport* t = Active();
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        if (lost_) {
            return 0;  // the device went away: shown once already
        }
        const IoResult r = serial->Write(bytes, count);
        if (r.error == IoError::Failed || r.error == IoError::Gone) {
            SerialFailed(r, "Write COM ERROR");
            return 0;
        }
        Tap(true, bytes, r.count);
        return r.count;
    }
    if (t == nullptr) {
        return -1;
    }
    const IoResult r = t->Write(bytes, count);
    Tap(true, bytes, r.count);
    if (r.error != IoError::None) {
        lastOsError_ = r.osError;
        return -1;
    }
    return r.count;
}

int DeviceLink::SendFrame(LinkMode, const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return 0;
    }
    if (count <= 0) {
        return 0;
    }
    return Send(bytes, count);
}

int DeviceLink::ReadBytes(LinkMode, std::uint8_t* buffer, int count) {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        if (lost_) {
            return 0;
        }
        const IoResult r = serial->Read(buffer, count);
        if (r.error == IoError::Failed || r.error == IoError::Gone) {
            SerialFailed(r, "Read COM ERROR");
            return 0;
        }
        Tap(false, buffer, r.count);
        return r.count;
    }
    auto* socket = std::get_if<CClientSocket>(&transport_);
    if (socket == nullptr) {
        if (IsSerial(mode_)) {
            frontEnd_.ShowMessage("COM not Open");
            return 0;
        }
        return -1;  // no connection to read from
    }
    const IoResult r = socket->Read(buffer, count);
    peerClosed_ = peerClosed_ || socket->PeerClosed();
    if (r.count > 0) {
        Tap(false, buffer, r.count);
        return r.count;
    }
    if (r.error == IoError::PeerClosed || (r.error == IoError::None && count <= 0)) {
        return 0;
    }
    lastOsError_ = r.osError;
    return -1;
}

int DeviceLink::ReadByte(LinkMode mode) {
    std::uint8_t byte = 0;
    return ReadBytes(mode, &byte, 1) == 1 ? byte : -1;
}

int DeviceLink::WriteByte(LinkMode, int value) {
    if (!connected_) {
        return -1;
    }
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    return Send(&byte, 1) == 0 ? -1 : byte;
}

void DeviceLink::WriteBlock(LinkMode, const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return;
    }
    Send(bytes, count);
}

}  // namespace quill
