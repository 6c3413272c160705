// The XMODEM sender against an arbitrary reader byte stream over a real loopback connection.
//
// Input: two bytes choose the image length (0..4096, so that many blocks stay cheap), the rest is
// everything the reader says. Checks: the call ends, the result is a failure code or a whole
// number of blocks covering the image, the bytes sent have the allowed shape, progress is shown
// and hidden exactly once.
#include <cstdint>
#include <vector>

#include "fuzz/loopback_reader.h"
#include "fuzz/recording_front_end.h"
#include "fuzz/sender_checks.h"
#include "upgrade/xmodem.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static fuzz::LoopbackListener listener;
    const std::int32_t length = ((data[0] << 8) | data[1]) % 4097;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length; ++i) {
        image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
    }

    fuzz::RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    fuzz::PendingPeer peer(listener, data + 2, size - 2);
    QUILL_CHECK(link.OpenLink(fuzz::LoopbackSettings(listener)) == 1);
    const std::int32_t result = XmodemTransmit(link, frontEnd, LinkMode::Tcp, image.data(), length);
    link.CloseLink(LinkMode::Tcp);
    QUILL_CHECK(frontEnd.begins == 1 && frontEnd.ends == 1 && !frontEnd.progressShown);
    QUILL_CHECK(!link.connected() && !link.HasSocket());
    fuzz::CheckSenderOutput(peer.ToolBytes(), image.data(), length, result);
    return 0;
}
