// One whole upgrade run against an honest reader whose timing and line an input chooses, for the
// truth fuzz target and the table that checks its cases (tests/core/truth_test.cpp).
//
// Input: two bytes choose the image length (1..3000); one the line (bit 0: serial, else TCP;
// bit 1: checksum, else CRC; bit 2: a serial line paced at its rate; bits 3-5: the baud index,
// modulo 5; bits 6-7: the delay each way: none, 5, 150 or 400 ms); the rest are the reader's
// decisions (testkit/honest_reader.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/window_run.h"
#include "fuzz/image_set.h"
#include "link/device_link.h"
#include "testkit/honest_reader.h"
#include "testkit/memory_channels.h"
#include "upgrade/upgrade_run.h"

namespace quill::fuzz {

struct TruthRun {
    UpgradeReport report;
    bool readerHoldsWhole = false;  // acknowledged an EOT while holding every block ...
    bool imageMatches = false;      // ... and what it holds is the image
    bool readerCancelled = false;
    bool perturbed = false;  // the reader or the line did something other than answer at once
};

// A front end with nothing to show: the run's inputs, and the status line the outcome went to.
class QuietFrontEnd final : public WindowFrontEnd {
  public:
    void SetStatusText(std::string_view text) override { status = std::string(text); }
    void ShowMessage(std::string_view) override {}
    void LockControls() override {}
    void UnlockControls() override {}
    bool ExchangeData(bool, std::string&) override { return true; }
    LinkSettingsRead ReadLinkSettings() override { return settings; }
    // Simulated time is free, but every hook interval of it is a slice of a wait: once a second,
    // as the window's waits look up.
    Ms WaitHookInterval() override { return Ms(1000); }

    LinkSettings settings;
    std::string status;
};

// The runs' shared parts: the images of every length, made once, and the line, the reader and
// the front end, started over for each run but keeping their buffers.
class TruthBench {
  public:
    static constexpr std::int32_t kLongestImage = 3000;

    TruthBench() : images_(ImagesOfEveryLength(kLongestImage, 29, 7)) {
        line_.Reserve(256 * 1024, 4096, 16384);
    }

    // Inputs shorter than three bytes run nothing (an empty report).
    // `refuseEnds`: the reader refuses that many EOTs first, whatever the input says.
    TruthRun Run(std::span<const std::uint8_t> input, LinkTap* tap = nullptr, int refuseEnds = 0) {
        TruthRun out;
        if (input.size() < 3) {
            return out;
        }
        const std::int32_t length = ((input[0] << 8) | input[1]) % kLongestImage + 1;
        const FirmwareBytes& bytes = images_[static_cast<std::size_t>(length - 1)];
        const FirmwareReader fromMemory = FromMemory(bytes);
        HonestReader::Setup setup;
        setup.serial = (input[2] & 1) != 0;
        setup.crc = (input[2] & 2) == 0;
        setup.paced = (input[2] & 4) != 0;
        setup.baudIndex = ((input[2] >> 3) & 7) % 5;
        static constexpr int kDelayMs[] = {0, 5, 150, 400};
        setup.delay = std::chrono::milliseconds(kDelayMs[input[2] >> 6]);
        setup.length = length;
        setup.refuseEnds = refuseEnds;

        line_.Reset(&reader_);
        reader_.Reset(line_, setup, input.subspan(3));
        frontEnd_.status.clear();
        frontEnd_.settings = reader_.Settings();
        MemoryChannels channels(line_);
        DeviceLink link(frontEnd_, &channels);
        link.SetTap(tap);
        out.report = RunUpgrade(frontEnd_, link, UpgradeCredentials(), fromMemory).report;
        out.readerHoldsWhole = reader_.acknowledgedWhole();
        out.imageMatches =
            reader_.kept().size() >= static_cast<std::size_t>(length) &&
            std::memcmp(reader_.kept().data(), bytes.data(), static_cast<std::size_t>(length)) == 0;
        out.readerCancelled = reader_.cancelled();
        out.perturbed = reader_.perturbed();
        line_.SetPeer(nullptr);
        return out;
    }

    MemoryLine& line() { return line_; }

  private:
    std::vector<FirmwareBytes> images_;
    MemoryLine line_;
    HonestReader reader_;
    QuietFrontEnd frontEnd_;
};

}  // namespace quill::fuzz
