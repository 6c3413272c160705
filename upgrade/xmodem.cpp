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

// A serial device that went away while the closing bytes went out: they never reached the
// reader, and that, not the give-up, is what the transfer came to.
std::int32_t Closing(DeviceLink& link, std::int32_t code) {
    return link.Lost() ? kXmodemLinkLost : code;
}

std::int32_t GiveUp(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode, std::int32_t code) {
    for (int i = 0; i < 3 && !link.Lost(); ++i) {
        link.WriteByte(mode, kCan);
    }
    frontEnd.ProgressEnd();
    return Closing(link, code);
}

std::int32_t AnswerCancel(DeviceLink& link, FrontEnd& frontEnd, LinkMode mode) {
    link.WriteByte(mode, kAck);
    frontEnd.ProgressEnd();
    return Closing(link, kXmodemCancelled);
}

// The end of transmission cut short by a second stop (or a device that went away): nothing more
// goes out.
std::int32_t Unconfirmed(DeviceLink& link, FrontEnd& frontEnd) {
    frontEnd.ProgressEnd();
    return link.Lost() ? kXmodemLinkLost : kXmodemEotUnconfirmed;
}

// Puts the link's stop rule back as it was when the sender began, on every way out.
class StopRestore {
  public:
    explicit StopRestore(DeviceLink& link) : link_(link), before_(link.stopAt()) {}
    ~StopRestore() { link_.SetStopAt(before_); }
    StopRestore(const StopRestore&) = delete;
    StopRestore& operator=(const StopRestore&) = delete;

  private:
    DeviceLink& link_;
    StopAt before_;
};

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
    auto stopped = [&] { return frontEnd.CancelRequested() || link.Lost(); };
    auto interrupt = [&] {
        if (link.Lost()) {  // nothing can reach the reader any more
            frontEnd.ProgressEnd();
            return kXmodemLinkLost;
        }
        return GiveUp(link, frontEnd, mode, kXmodemInterrupted);
    };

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

    // The first EOT has gone out once it is written: the image is across from then on, and a
    // stop that cut the reader's answer short would throw an upgrade away that the reader took.
    // Only a second stop ends the exchange then, with nothing more sent.
    const StopRestore restore(link);
    bool eotAcked = false;
    for (int sends = 0; sends < kEotSends && !eotAcked; ++sends) {
        if (sends == 0 && stopped()) {
            return interrupt();
        }
        if (sends > 0 && (frontEnd.StopNowRequested() || link.Lost())) {
            return Unconfirmed(link, frontEnd);
        }
        link.WriteByte(mode, kEot);
        link.SetStopAt(StopAt::SecondStop);
        eotAcked = link.ReadByte(mode) == kAck;
        if (!eotAcked && (frontEnd.StopNowRequested() || link.Lost())) {
            return Unconfirmed(link, frontEnd);
        }
    }
    frontEnd.ProgressEnd();
    return eotAcked ? acknowledged : kXmodemEotFailed;
}

}  // namespace quill
