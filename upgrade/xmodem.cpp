#include "upgrade/xmodem.h"

#include <algorithm>

#include "link/device_link.h"
#include "upgrade/crc16.h"

namespace quill {

using namespace xmodem;

int BuildXmodemBlock(std::array<std::uint8_t, kMaxBlockBytes>& out, int blockSize,
                     std::uint8_t blockNumber, const std::uint8_t* image, std::int32_t length,
                     std::int32_t offset) {
    const bool crc = blockSize == 1024;
    const std::int32_t k = std::min<std::int32_t>(length - offset, blockSize);
    out[0] = crc ? kStx : kSoh;
    out[1] = blockNumber;
    out[2] = static_cast<std::uint8_t>(0xFF - blockNumber);
    std::uint8_t* field = out.data() + 3;
    std::fill_n(field, blockSize, std::uint8_t{0});
    std::copy_n(image + offset, k, field);
    if (k < blockSize) {
        field[k] = kSub;
    }
    if (crc) {
        const std::uint16_t check = Crc16Xmodem(field, blockSize);
        field[blockSize] = static_cast<std::uint8_t>(check >> 8);
        field[blockSize + 1] = static_cast<std::uint8_t>(check & 0xFF);
        return 3 + blockSize + 2;
    }
    unsigned sum = 0;
    for (int i = 0; i < blockSize; ++i) {
        sum += field[i];
    }
    field[blockSize] = static_cast<std::uint8_t>(sum & 0xFF);
    return 3 + blockSize + 1;
}

namespace {

// A CAN just read: a second CAN in the next read is the reader's cancel.
bool SecondCan(DeviceLink& link, LinkMode mode) {
    return link.ReadByte(mode) == kCan;
}

std::int32_t GiveUp(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode, std::int32_t code) {
    for (int i = 0; i < 3; ++i) {
        link.WriteByte(mode, kCan);
    }
    frontEnd.ProgressEnd();
    return code;
}

std::int32_t AnswerCancel(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode) {
    link.WriteByte(mode, kAck);
    frontEnd.ProgressEnd();
    return kXmodemCancelled;
}

}  // namespace

std::int32_t XmodemTransmit(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode,
                            const std::uint8_t* image, std::int32_t length, XmodemDetail* detail) {
    XmodemDetail scratch;
    XmodemDetail& out = detail != nullptr ? *detail : scratch;
    out = XmodemDetail{};

    frontEnd.ProgressBegin(length);
    std::uint8_t blockNumber = 1;
    std::int32_t acknowledged = 0;

    // A stop asked for by the front end ends the transfer between two steps, on the wire as
    // the sender's other give-ups do.
    auto stopped = [&frontEnd] { return frontEnd.CancelRequested(); };
    auto interrupt = [&] { return GiveUp(link, frontEnd, mode, kXmodemInterrupted); };

    int blockSize = 0;
    for (int tries = 0; tries < kSyncTries && blockSize == 0; ++tries) {
        if (stopped()) {
            return interrupt();
        }
        const int r = link.ReadByte(mode);
        if (stopped()) {
            return interrupt();
        }
        if (r == kCrcAsk) {
            blockSize = 1024;
        } else if (r == kNak) {
            blockSize = 128;
        } else if (r == kCan && SecondCan(link, mode)) {
            return AnswerCancel(link, frontEnd, mode);
        }
    }
    if (blockSize == 0) {
        return GiveUp(link, frontEnd, mode, kXmodemNoSync);
    }
    out.blockSize = blockSize;

    std::array<std::uint8_t, kMaxBlockBytes> block{};
    while (length - acknowledged > 0) {
        const int wireLength =
            BuildXmodemBlock(block, blockSize, blockNumber, image, length, acknowledged);
        bool acked = false;
        for (int sends = 0; sends < kSendsPerBlock && !acked; ++sends) {
            if (stopped()) {
                return interrupt();
            }
            link.WriteBlock(mode, block.data(), wireLength);
            const int r = link.ReadByte(mode);
            if (stopped()) {
                return interrupt();
            }
            if (r == kAck) {
                acked = true;
            } else if (r == kCan && SecondCan(link, mode)) {
                return AnswerCancel(link, frontEnd, mode);
            }
        }
        if (!acked) {
            out.failedBlock = out.blocksAcknowledged + 1;
            return GiveUp(link, frontEnd, mode, kXmodemBlockFailed);
        }
        acknowledged += blockSize;
        ++blockNumber;  // wraps 255 -> 0
        ++out.blocksAcknowledged;
        frontEnd.ProgressSet(acknowledged);
    }

    bool eotAcked = false;
    for (int sends = 0; sends < kEotSends && !eotAcked; ++sends) {
        if (stopped()) {
            return interrupt();
        }
        link.WriteByte(mode, kEot);
        eotAcked = link.ReadByte(mode) == kAck;
        if (!eotAcked && stopped()) {  // an acknowledged end is a finished transfer
            return interrupt();
        }
    }
    frontEnd.ProgressEnd();
    return eotAcked ? acknowledged : kXmodemEotFailed;
}

}  // namespace quill
