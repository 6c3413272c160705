/*
 * Lays out the request frame and reads its reply. AssembleRequestData packs the credentials and
 * the image length into the data field, BuildRequestFrame adds the fixed leading bytes and a check
 * byte, and the reply helpers test the reply's length and bytes.
 */
#include "upgrade/request_frame.h"

#include <algorithm>

namespace quill {

RequestData AssembleRequestData(const UpgradeCredentials& credentials, std::uint32_t imageLength) {
    RequestData data{};
    using namespace request_layout;
    // The data starts zeroed, so a shorter text is padded with zeros; offsets are relative to the
    // data field.
    std::copy_n(credentials.user().begin(), std::min(credentials.user().size(), kUserNameMax),
                data.begin() + (kUserOffset - kDataOffset));
    std::copy_n(credentials.password().begin(),
                std::min(credentials.password().size(), kPasswordMax),
                data.begin() + (kPasswordOffset - kDataOffset));
    for (int i = 0; i < kImageLengthSize; ++i) {  // most significant byte first
        // Most significant byte first: were the field 4 bytes, 75776 (0x00012800) would become 00
        // 01 28 00.
        data[kImageLengthOffset - kDataOffset + i] =
            static_cast<std::uint8_t>(imageLength >> (8 * (kImageLengthSize - 1 - i)));
    }
    return data;
}

int BuildRequestFrame(std::uint8_t* destination, const RequestData& requestData) {
    using namespace request_layout;
    destination[kHeadOffset] = 0x0A;
    destination[kHeadOffset + 1] = 0xFF;
    destination[kCountOffset] = static_cast<std::uint8_t>(kFrameLength - kCommandOffset);
    destination[kCommandOffset] = 0x30;
    std::copy(requestData.begin(), requestData.end(), destination + kDataOffset);
    unsigned sum = 0;
    for (int i = 0; i < kRequestFrameLength - 1; ++i) {
        sum += destination[i];
    }
    // The check makes the summed bytes plus the check 0 modulo 256: a low sum byte of 0x34 gives
    // 0xCC, and 0x100 wraps to 0.
    destination[kCheckOffset] = static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
    return kRequestFrameLength;
}

bool ReplyAccepted(const std::uint8_t* reply, int count) {
    return count == kReplyLength && reply[kReplyStatusOffset] == 0x00;
}

bool ReplyShapedLikeReader(const std::uint8_t* reply) {
    return reply[0] == kReplyHead;
}

}  // namespace quill
