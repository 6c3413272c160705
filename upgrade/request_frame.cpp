#include "upgrade/request_frame.h"

#include <algorithm>

namespace quill {

RequestData AssembleRequestData(const UpgradeCredentials& credentials, std::uint32_t imageLength) {
    RequestData data{};
    std::copy_n(credentials.user().begin(), std::min(credentials.user().size(), kUserNameMax),
                data.begin());
    std::copy_n(credentials.password().begin(),
                std::min(credentials.password().size(), kPasswordMax), data.begin() + 12);
    data[18] = static_cast<std::uint8_t>(imageLength >> 24);
    data[19] = static_cast<std::uint8_t>(imageLength >> 16);
    data[20] = static_cast<std::uint8_t>(imageLength >> 8);
    data[21] = static_cast<std::uint8_t>(imageLength);
    return data;
}

int BuildRequestFrame(std::uint8_t* destination, const RequestData& requestData) {
    destination[0] = 0x0A;
    destination[1] = 0xFF;
    destination[2] = 0x18;
    destination[3] = 0x30;
    std::copy(requestData.begin(), requestData.end(), destination + 4);
    unsigned sum = 0;
    for (int i = 0; i < kRequestFrameLength - 1; ++i) {
        sum += destination[i];
    }
    destination[kRequestFrameLength - 1] = static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
    return kRequestFrameLength;
}

bool ReplyAccepted(const std::uint8_t* reply, int count) {
    return count == kReplyLength && reply[kReplyStatusOffset] == 0x00;
}

bool ReplyShapedLikeReader(const std::uint8_t* reply) {
    return reply[0] == kReplyHead;
}

}  // namespace quill
