// The XMODEM sender against an arbitrary reader on an in-memory line (serial or TCP rules, on
// simulated time: no real I/O, no sleeps).
//
// Input: two bytes choose the image length (0..4096, so that many blocks stay cheap), the rest is
// the reader (fuzz/memory_reader.h). Checks: the call ends, the result is a failure code or a
// whole number of blocks covering the image, the bytes sent have the allowed shape, progress is
// shown and hidden exactly once, and the wait hook came at least every interval the front end
// asked for (fuzz/recording_front_end.h), in simulated time.
#include <cstdint>
#include <vector>

#include "fuzz/memory_reader.h"
#include "fuzz/recording_front_end.h"
#include "fuzz/sender_checks.h"
#include "link/device_link.h"
#include "testkit/memory_channels.h"
#include "upgrade/xmodem.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::int32_t length = ((data[0] << 8) | data[1]) % 4097;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length; ++i) {
        image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
    }

    fuzz::ChunkReader reader(data + 2, size - 2);
    MemoryLine line(&reader);
    fuzz::RecordingFrontEnd frontEnd;
    frontEnd.clock = &line;
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    const LinkSettings settings = reader.Settings();
    QUILL_CHECK(link.OpenLink(settings).ok());
    reader.Start(line);
    const std::int32_t result =
        XmodemTransmit(link, frontEnd, settings.mode, image.data(), length, nullptr, &frontEnd);
    link.CloseLink();
    QUILL_CHECK(frontEnd.begins == 1 && frontEnd.ends == 1 && !frontEnd.progressShown);
    QUILL_CHECK(!link.connected() && !link.HasSocket() && !link.HoldsSerialPort());
    QUILL_CHECK(frontEnd.largestGap <= fuzz::RecordingFrontEnd::kHookInterval);
    QUILL_CHECK(frontEnd.messages <= 1);  // a device that went away is reported once
    fuzz::CheckSenderOutput(line.toolBytes(), image.data(), length, result, false,
                            reader.serial() && line.hungUp());
    return 0;
}
