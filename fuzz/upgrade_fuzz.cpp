// A whole upgrade run against an arbitrary reader on an in-memory line (serial or TCP rules, on
// simulated time: the 200 ms pause and every read limit cost no real time).
//
// Input: two bytes choose the image length (1..2048), the rest is the reader
// (fuzz/memory_reader.h), whose first chunk answers the request frame. Checks: the run ends;
// the first 27 bytes sent are the request frame for that length, sent 200 ms after the link
// opened; whatever follows has the sender's allowed shape; the status line says success exactly
// when the transfer covered the image; the link is closed and the controls unlocked; the wait
// hook came at least every slice the front end asked for; at most one serial message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/image_set.h"
#include "fuzz/memory_reader.h"
#include "fuzz/recording_front_end.h"
#include "fuzz/sender_checks.h"
#include "link/device_link.h"
#include "testkit/memory_channels.h"
#include "upgrade/request_frame.h"
#include "upgrade/upgrade_run.h"

using namespace quill;

namespace {

constexpr std::int32_t kLongestImage = 2048;

// What the inputs' runs share: the images of every length, made once, and the line and the front
// end, started over for each input but keeping their buffers. A run then allocates nothing of its
// own, so its cost is the upgrade's, and libFuzzer's per-input leak check has nothing to look at.
struct Shared {
    Shared() : images(fuzz::ImagesOfEveryLength(kLongestImage, 13, 1)) {
        // Room for the longest transfer: 25 sends of each of 16 short blocks, or of 2 long ones.
        line.Reserve(64 * 1024, 1024, 4096);
    }

    std::vector<FirmwareBytes> images;  // images[n - 1] holds the first n bytes of the pattern
    MemoryLine line;
    fuzz::RecordingFrontEnd frontEnd;
};

Shared& TheShared() {
    static Shared shared;
    return shared;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheShared();  // before the first input, so that no input's run pays for it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::int32_t length = ((data[0] << 8) | data[1]) % kLongestImage + 1;
    Shared& shared = TheShared();
    // The image comes from memory, as a job's does: the file checks have their own tests, and
    // writing a file per input would cost more than the whole run.
    const FirmwareBytes& bytes = shared.images[static_cast<std::size_t>(length - 1)];
    const std::uint8_t* image = bytes.data();
    const FirmwareReader fromMemory = fuzz::FromMemory(bytes);

    fuzz::ChunkReader reader(data + 2, size - 2);
    MemoryLine& line = shared.line;
    line.Reset(&reader);  // the first chunk answers the request frame
    fuzz::RecordingFrontEnd& frontEnd = shared.frontEnd;
    frontEnd.Reset();
    frontEnd.clock = &line;
    frontEnd.settings = reader.Settings();
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);

    const UpgradeReport report =
        RunUpgrade(frontEnd, link, UpgradeCredentials(), fromMemory).report;
    QUILL_CHECK(!link.connected() && !link.HasSocket() && !link.HoldsSerialPort());
    QUILL_CHECK(frontEnd.locks == 1 && frontEnd.unlocks == 1);
    QUILL_CHECK(frontEnd.begins == frontEnd.ends && !frontEnd.progressShown);
    QUILL_CHECK(frontEnd.largestGap <= fuzz::RecordingFrontEnd::kHookInterval);
    QUILL_CHECK(frontEnd.messages <= 1);
    const std::vector<std::uint8_t>& out = line.toolBytes();
    std::uint8_t frame[kRequestFrameLength];
    BuildRequestFrame(
        frame, AssembleRequestData(UpgradeCredentials(), static_cast<std::uint32_t>(length)));
    QUILL_CHECK(out.size() >= kRequestFrameLength);
    QUILL_CHECK(std::memcmp(out.data(), frame, kRequestFrameLength) == 0);
    QUILL_CHECK(line.writes().front().at - MemoryLine::Epoch() == std::chrono::milliseconds(200));
    if (frontEnd.begins == 1) {
        const std::span<const std::uint8_t> transfer =
            std::span<const std::uint8_t>(out).subspan(kRequestFrameLength);
        fuzz::CheckSenderOutput(transfer, image, length, XmodemResultCode(report), false,
                                reader.serial() && line.hungUp());
    } else {
        QUILL_CHECK(out.size() == kRequestFrameLength);
    }
    QUILL_CHECK((frontEnd.status == "Upgrade successful, please wait for Reader restart...") ==
                report.ok());
    QUILL_CHECK(report.ok() == (frontEnd.begins == 1 && XmodemResultCode(report) >= length));
    line.SetPeer(nullptr);  // the reader ends with this call; the line stays for the next input
    return 0;
}
