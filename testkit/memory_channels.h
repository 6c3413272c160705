// The channel factory of the tests, fuzz targets and benchmarks: every open of the link it is
// given runs on one MemoryLine, with the serial rules or the TCP rules as the settings' mode says.
#pragma once

#include "link/channel_factory.h"
#include "testkit/memory_line.h"

namespace quill {

class MemoryChannels final : public ChannelFactory {
  public:
    // `line` is not owned; it must outlive every open it serves.
    explicit MemoryChannels(MemoryLine& line) : line_(&line) {}

    // The opens from now on run on `line` instead.
    void Use(MemoryLine& line) { line_ = &line; }

    Channel* SerialChannel(std::string_view, std::int32_t) override { return line_; }
    SocketChannel* TcpChannel(std::string_view, std::uint16_t) override { return line_; }

  private:
    MemoryLine* line_;
};

}  // namespace quill
