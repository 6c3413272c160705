// The simulator's own hash and check functions against published values and the engine's CRC.
#include <gtest/gtest.h>

#include <string>

#include "sim/sha256.h"
#include "sim/wire.h"
#include "tests/sim/sim_harness.h"
#include "upgrade/crc16.h"

namespace {

struct Sha256Case {
    std::string input;
    std::size_t repeat;
    const char* digest;
};

TEST(SimSha256, KnownVectors) {
    const Sha256Case cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 1,000,000 times 'a': many blocks, and the length crosses 32 bits of bit count.
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 and 56 bytes: the last length that fits one block, and the first that does not.
        {"a", 55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"a", 56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    };
    for (const auto& c : cases) {
        std::string input;
        for (std::size_t i = 0; i < c.repeat; ++i) {
            input += c.input;
        }
        EXPECT_EQ(sim::Sha256Hex(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
                  c.digest)
            << c.repeat << " x \"" << c.input << "\"";
    }
}

TEST(SimSha256, PiecewiseUpdatesMatchOneUpdate) {
    const auto bytes = simtest::RandomImage(1000, 7);
    sim::Sha256 pieces;
    for (std::size_t offset = 0; offset < bytes.size(); offset += 37) {
        pieces.Update(bytes.data() + offset, std::min<std::size_t>(37, bytes.size() - offset));
    }
    const auto digest = pieces.Finish();
    sim::Sha256 whole;
    whole.Update(bytes.data(), bytes.size());
    EXPECT_EQ(digest, whole.Finish());
}

TEST(SimCrc16, MatchesPublishedValueAndTheEngine) {
    const std::string digits = "123456789";
    EXPECT_EQ(sim::Crc16(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x31C3);
    const auto bytes = simtest::RandomImage(1024, 3);
    EXPECT_EQ(sim::Crc16(bytes.data(), bytes.size()), quill::Crc16Xmodem(bytes.data(), 1024));
}

}  // namespace
