// The work the sender does once per block: the CRC of a 1024-byte data field, and building a
// block (header, data, padding, check) for either flavour.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "upgrade/crc16.h"
#include "upgrade/xmodem.h"

namespace {

std::vector<std::uint8_t> Image(std::size_t length) {
    std::vector<std::uint8_t> image(length);
    std::uint32_t x = 12345;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

void Crc16Over1024Bytes(benchmark::State& state) {
    const auto data = Image(1024);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quill::Crc16Xmodem(data.data(), 1024));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(Crc16Over1024Bytes);

// Arg 0: block size (1024 with CRC, 128 with checksum). Arg 1: 1 for a full block, 0 for a short
// last block of one image byte (the padding path).
void BuildBlock(benchmark::State& state) {
    const int blockSize = static_cast<int>(state.range(0));
    const bool full = state.range(1) != 0;
    const std::int32_t length = full ? blockSize : blockSize + 1;
    const std::int32_t offset = full ? 0 : blockSize;
    const auto image = Image(static_cast<std::size_t>(length));
    std::array<std::uint8_t, quill::xmodem::kMaxBlockBytes> block{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            quill::BuildXmodemBlock(block, blockSize, 1, image.data(), length, offset));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blockSize);
}
BENCHMARK(BuildBlock)
    ->ArgNames({"size", "full"})
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Args({128, 1})
    ->Args({128, 0});

}  // namespace
