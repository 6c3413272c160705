// A whole upgrade run against an arbitrary reader byte stream over a real loopback connection.
//
// Input: two bytes choose the image length (0..2048), the rest is everything the reader says,
// starting with its reply to the request frame. Checks: the run ends; the first 27 bytes sent are
// the request frame for that length; whatever follows has the sender's allowed shape; the status
// line says success exactly when the transfer covered the image; the link is closed and the
// controls unlocked. The run's mandatory 200 ms pause keeps this target slow; it runs fewer
// inputs than the sender's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/loopback_reader.h"
#include "fuzz/recording_front_end.h"
#include "fuzz/sender_checks.h"
#include "upgrade/request_frame.h"
#include "upgrade/upgrade_run.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static fuzz::LoopbackListener listener;
    static const std::string path = "/tmp/quillmere-upgrade-fuzz-" + std::to_string(::getpid());
    const std::int32_t length = ((data[0] << 8) | data[1]) % 2049;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length; ++i) {
        image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    } else {
        std::abort();
    }

    fuzz::RecordingFrontEnd frontEnd;
    frontEnd.path = path;
    DeviceLink link(frontEnd);
    frontEnd.settings = fuzz::LoopbackSettings(listener);

    fuzz::PendingPeer peer(listener, data + 2, size - 2);
    const UpgradeReport report = RunUpgrade(frontEnd, link, UpgradeCredentials());
    QUILL_CHECK(!link.connected() && !link.HasSocket());
    QUILL_CHECK(frontEnd.locks == 1 && frontEnd.unlocks == 1);
    QUILL_CHECK(frontEnd.begins == frontEnd.ends && !frontEnd.progressShown);
    const std::vector<std::uint8_t>& out = peer.ToolBytes();
    std::uint8_t frame[kRequestFrameLength];
    BuildRequestFrame(
        frame, AssembleRequestData(UpgradeCredentials(), static_cast<std::uint32_t>(length)));
    QUILL_CHECK(out.size() >= kRequestFrameLength);
    QUILL_CHECK(std::memcmp(out.data(), frame, kRequestFrameLength) == 0);
    if (frontEnd.begins == 1) {
        const std::vector<std::uint8_t> transfer(out.begin() + kRequestFrameLength, out.end());
        fuzz::CheckSenderOutput(transfer, image.data(), length, report.xmodemResult);
    } else {
        QUILL_CHECK(out.size() == kRequestFrameLength);
    }
    QUILL_CHECK((frontEnd.status == kTextSuccess) == report.ok());
    QUILL_CHECK(report.ok() == (frontEnd.begins == 1 && report.xmodemResult >= length));
    return 0;
}
