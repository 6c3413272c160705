#include "link/device_link.h"

#include <cstdio>

namespace quill {

std::string FormatAddress(const std::array<std::uint8_t, 4>& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{address[0]}, unsigned{address[1]},
                  unsigned{address[2]}, unsigned{address[3]});
    return text;
}

int DeviceLink::OpenLink(const LinkSettings& settings) {
    mode_ = settings.mode;
    lastOsError_ = 0;
    peerClosed_ = false;
    if (IsSerial(mode_)) {
        if (OpenSerialPort(serial_, settings.portName, settings.baudIndex, &lastOsError_) == 0) {
            return 0;
        }
    } else {
        socket_.emplace(frontEnd_);
        const std::string address =
            settings.host.empty() ? FormatAddress(settings.address) : settings.host;
        if (!socket_->Create() ||
            !socket_->Connect(address, static_cast<std::uint32_t>(settings.tcpPort))) {
            lastOsError_ = socket_->LastError();
            socket_.reset();
            return 0;
        }
    }
    connected_ = true;
    return 1;
}

int DeviceLink::CloseLink(LinkMode mode) {
    if (IsSerial(mode)) {
        CloseSerialPort(serial_);
    } else {
        socket_.reset();
    }
    connected_ = false;
    return 1;
}

int DeviceLink::Send(LinkMode mode, const std::uint8_t* bytes, int count) {
    int result = 0;
    if (IsSerial(mode)) {
        result = SerialWrite(serial_, frontEnd_, bytes, count, &lastOsError_);
    } else if (socket_) {
        result = socket_->Send(bytes, count);
        if (result < 0) {
            lastOsError_ = socket_->LastError();
        }
    } else {
        result = -1;
    }
    Tap(true, bytes, result);
    return result;
}

int DeviceLink::SendFrame(LinkMode mode, const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return 0;
    }
    return Send(mode, bytes, count);
}

int DeviceLink::ReadBytes(LinkMode mode, std::uint8_t* buffer, int count) {
    int result = 0;
    if (IsSerial(mode)) {
        result = SerialRead(serial_, frontEnd_, buffer, count, &lastOsError_);
    } else if (socket_) {
        result = socket_->Receive(buffer, count);
        if (result < 0) {
            lastOsError_ = socket_->LastError();
        }
        peerClosed_ = peerClosed_ || socket_->PeerClosed();
    } else {
        result = -1;  // no connection to read from
    }
    Tap(false, buffer, result);
    return result;
}

int DeviceLink::ReadByte(LinkMode mode) {
    std::uint8_t byte = 0;
    return ReadBytes(mode, &byte, 1) == 1 ? byte : -1;
}

int DeviceLink::WriteByte(LinkMode mode, int value) {
    if (!connected_) {
        return -1;
    }
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    return Send(mode, &byte, 1) == 0 ? -1 : byte;
}

void DeviceLink::WriteBlock(LinkMode mode, const std::uint8_t* bytes, int count) {
    if (!connected_) {
        return;
    }
    Send(mode, bytes, count);
}

}  // namespace quill
