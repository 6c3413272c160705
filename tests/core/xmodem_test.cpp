// The XMODEM sender against a scripted reader that answers at once: the whole table in memory on
// simulated time, with the serial rules and with the TCP rules, and a slimmer layer of the same
// cases over loopback TCP and a pty pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "fixtures.h"
#include "link/device_link.h"
#include "memory_fixtures.h"
#include "upgrade/xmodem.h"

namespace quill::test {
namespace {

// Wire size of one CRC block: the header byte, the block number and its complement, 1024 data
// bytes and two CRC bytes (1 + 1 + 1 + 1024 + 2), as the layout tests below index it.
constexpr int kCrcWire = 1029;
// Wire size of one checksum block: header, number, complement, 128 data bytes and one checksum
// byte.
constexpr int kSumWire = 132;

// Rounds up, so a partial last block counts as a whole one: 130 bytes in 128-byte blocks gives
// (130 + 127) / 128 = 2, and a length of 0 gives no blocks at all.
int BlockCount(int length, int size) {
    return (length + size - 1) / size;
}

// The reader asks with `ask`, acknowledges every block and the EOT.
Script AckAll(std::uint8_t ask, int length) {
    // A CRC ask selects 1024-byte blocks and any other ask 128-byte blocks, the same choice
    // Success and the expected wire bytes make.
    const int size = ask == kAskCrc ? 1024 : 128;
    const int wire = ask == kAskCrc ? kCrcWire : kSumWire;
    Script s = {Ask(ask)};
    // One acknowledgement per block, each answering a full block's wire bytes; for length 0 no
    // block answers are added and only the EOT is acknowledged.
    Append(s, Repeat(Answer(wire, kAck), BlockCount(length, size)));
    s.push_back(Answer(1, kAck));
    return s;
}

// One row of the table, run over every Where in Params; the script and the expected bytes are
// built from the length so that one row serves each transport.
struct XCase {
    std::string name;
    int length;
    std::function<Script(int length)> script;
    std::function<Bytes(const Bytes& image)> expected;  // every byte the tool must send
    // The sender's return value: the padded byte count on success, e.g. 2 × 128 = 256 for 130
    // bytes with checksums, and a negative code in the failure rows.
    std::int32_t result;
    int blockSize;      // 0 when synchronisation never chose one
    int ackedBlocks;    // one ProgressSet after each
    bool real = false;  // also over a real pty and loopback TCP
};

XCase Success(std::uint8_t ask, int length, bool real = false) {
    const int size = ask == kAskCrc ? 1024 : 128;
    // Names come out as "Crc1025" or "Checksum130"; the result is the length rounded up to whole
    // blocks, and every block is expected to be acknowledged.
    return {std::string(ask == kAskCrc ? "Crc" : "Checksum") + std::to_string(length),
            length,
            [ask](int n) { return AckAll(ask, n); },
            [size](const Bytes& image) { return Wire().AllBlocks(size, image).Byte(kEot).bytes; },
            BlockCount(length, size) * size,
            size,
            BlockCount(length, size),
            real};
}

std::vector<XCase> Cases() {
    std::vector<XCase> cases;
    // Each length runs under both asks; 1025 is one byte past a CRC block, 130 is two bytes past a
    // checksum block, and 0 sends only the EOT.
    for (const std::uint8_t ask : {kAskCrc, kNak}) {
        for (const int length : {0, 1, 128, 130, 1024, 1025}) {
            cases.push_back(Success(ask, length, length == 1025));
        }
        // 75776 bytes fill exactly 74 CRC blocks or 592 checksum blocks; only the checksum version
        // also runs over real links.
        cases.push_back(Success(ask, 75776, ask == kNak));
    }

    // Builds block number 1 from offset 0, for the rows whose only block is resent or repeated.
    const auto block1 = [](int size) {
        return [size](const Bytes& image) { return ReferenceBlock(size, 1, image, 0); };
    };

    // Two CANs during synchronisation end the call with -1 before any block is chosen; the sender
    // answers them with a single ACK and nothing else.
    cases.push_back({"CancelAtSync", 130,
                     [](int) {
                         return Script{Ask(kCan), Ask(kCan)};
                     },
                     [](const Bytes&) { return Bytes{kAck}; }, -1, 0, 0, true});
    cases.push_back(
        {"CancelAfterBlock", 130,
         [](int) {
             // Block 2 is answered with CAN and then another CAN follows, so the sender cancels
             // after one acknowledged block and again answers with a single ACK.
             return Script{Ask(kNak), Answer(kSumWire, kAck), Answer(kSumWire, kCan), Ask(kCan)};
         },
         [](const Bytes& image) {
             return Wire()
                 .Add(ReferenceBlock(128, 1, image, 0))
                 .Add(ReferenceBlock(128, 2, image, 128))
                 .Byte(kAck)
                 .bytes;
         },
         -1, 128, 1, true});
    // CAN then 'C' is one failed try and the 'C' is dropped: with 14 more failures the 16th try
    // still synchronises, with 15 it does not.
    cases.push_back(
        {"CanThenAskCostsOneTry", 1,
         [](int) {
             // The first try is the CAN together with the 'C' that follows it; that 'C' must not
             // synchronise.
             Script s = {Ask(kCan), Ask(kAskCrc)};
             Append(s, Repeat(Ask(kJunk), 14));
             Append(s, {Ask(kAskCrc), Answer(kCrcWire, kAck), Answer(1, kAck)});
             return s;
         },
         [](const Bytes& image) { return Wire().AllBlocks(1024, image).Byte(kEot).bytes; }, 1024,
         1024, 1});
    cases.push_back({"CanThenAskAndFifteenFailures", 1,
                     [](int) {
                         Script s = {Ask(kCan), Ask(kAskCrc)};
                         Append(s, Repeat(Ask(kJunk), 15));
                         // Sixteen failed tries in all, one for CAN plus 'C' and fifteen for junk;
                         // the reader then stays silent for the three CANs the sender ends with,
                         // and the result is -2.
                         s.push_back(Silent(3));
                         return s;
                     },
                     [](const Bytes&) {
                         return Bytes{kCan, kCan, kCan};
                     },
                     -2, 0, 0});
    cases.push_back({"SixteenFailedSyncTries", 1,
                     [](int) {
                         Script s;
                         // Sixteen bytes, none of which the sender may take as an ask, one failed
                         // try each; the values repeat so that both halves of the table are
                         // exercised.
                         for (const int b : {0x00, 0x06, 0x04, 0x63, 0xFF, 0x01, 0x02, 0x11, 0x55,
                                             0x00, 0x06, 0x04, 0x63, 0xFF, 0x01, 0x02}) {
                             s.push_back(Ask(static_cast<std::uint8_t>(b)));
                         }
                         s.push_back(Silent(3));
                         return s;
                     },
                     [](const Bytes&) {
                         return Bytes{kCan, kCan, kCan};
                     },
                     -2, 0, 0});
    // The count exactly: a 'C' on the 16th try still synchronises, one on the 17th is never
    // read (the sender has given up by then).
    cases.push_back(
        {"AskOnTheSixteenthTry", 1,
         [](int) {
             // Fifteen failed tries, then the 'C' on the sixteenth synchronises in CRC mode.
             Script s = Repeat(Ask(kJunk), 15);
             Append(s, {Ask(kAskCrc), Answer(kCrcWire, kAck), Answer(1, kAck)});
             return s;
         },
         [](const Bytes& image) { return Wire().AllBlocks(1024, image).Byte(kEot).bytes; }, 1024,
         1024, 1});
    cases.push_back({"AskOnTheSeventeenthTry", 1,
                     [](int) {
                         Script s = Repeat(Ask(kJunk), 16);
                         // The 'C' comes only after sixteen failures, so it must change nothing:
                         // the sender has already cancelled with three CANs and returns -2.
                         Append(s, {Ask(kAskCrc), Silent(3)});
                         return s;
                     },
                     [](const Bytes&) {
                         return Bytes{kCan, kCan, kCan};
                     },
                     -2, 0, 0});
    cases.push_back({"NakFirstFixesChecksum", 100,
                     [](int) {
                         // A 'C' arriving as the answer to the first checksum block counts as a
                         // failed send, not as a switch to CRC, so block 1 goes out twice with
                         // 128-byte checksum framing.
                         return Script{Ask(kNak), Answer(kSumWire, kAskCrc), Answer(kSumWire, kAck),
                                       Answer(1, kAck)};
                     },
                     [block1](const Bytes& image) {
                         return Wire().Add(block1(128)(image), 2).Byte(kEot).bytes;
                     },
                     128, 128, 1});
    cases.push_back({"TwentyFourFailedSendsThenAck", 1,
                     [](int) {
                         // A lone CAN followed by junk is one failed send, not a cancel; with 11
                         // NAKs and 12 junk answers that makes 1 + 11 + 12 = 24 failures, and the
                         // 25th send is acknowledged.
                         Script s = {Ask(kNak), Answer(kSumWire, kCan), Ask(kJunk)};
                         Append(s, Repeat(Answer(kSumWire, kNak), 11));
                         Append(s, Repeat(Answer(kSumWire, kJunk), 12));
                         Append(s, {Answer(kSumWire, kAck), Answer(1, kAck)});
                         return s;
                     },
                     [block1](const Bytes& image) {
                         return Wire().Add(block1(128)(image), 25).Byte(kEot).bytes;
                     },
                     128, 128, 1});
    cases.push_back({"TwentyFiveFailedSends", 1,
                     [](int) {
                         // Twenty-five NAKs exhaust the sends: block 1 goes out 25 times, then
                         // three CANs follow and the call returns -4 with no block acknowledged.
                         Script s = {Ask(kNak)};
                         Append(s, Repeat(Answer(kSumWire, kNak), 25));
                         s.push_back(Silent(3));
                         return s;
                     },
                     [block1](const Bytes& image) {
                         return Wire().Add(block1(128)(image), 25).Byte(kCan, 3).bytes;
                     },
                     -4, 128, 0, true});
    cases.push_back({"NineUnansweredEotsThenAck", 1,
                     [](int) {
                         // After the block's ACK, nine EOTs fail (five NAKs and four CANs), and
                         // the tenth EOT is acknowledged, so the transfer still succeeds.
                         Script s = {Ask(kNak), Answer(kSumWire, kAck)};
                         Append(s, Repeat(Answer(1, kNak), 5));
                         Append(s, Repeat(Answer(1, kCan), 4));  // no cancel at the end
                         s.push_back(Answer(1, kAck));
                         return s;
                     },
                     [block1](const Bytes& image) {
                         return Wire().Add(block1(128)(image)).Byte(kEot, 10).bytes;
                     },
                     128, 128, 1});
    cases.push_back({"TenUnansweredEots", 1,
                     [](int) {
                         // Ten CANs answering the EOT count only as ten failures: the sender
                         // neither cancels nor sends anything after its tenth EOT, and the call
                         // returns -5 with the block already counted.
                         Script s = {Ask(kNak), Answer(kSumWire, kAck)};
                         Append(s, Repeat(Answer(1, kCan), 10));
                         return s;
                     },
                     [block1](const Bytes& image) {
                         return Wire().Add(block1(128)(image)).Byte(kEot, 10).bytes;
                     },
                     -5, 128, 1});
    return cases;
}

// The Memory values run on simulated time with the serial (Pty) or TCP rules; Pty and Tcp use real
// descriptors.
enum class Where { MemorySerial, MemoryTcp, Pty, Tcp };

const char* Name(Where where) {
    switch (where) {
        case Where::MemorySerial:
            return "MemorySerial";
        case Where::MemoryTcp:
            return "MemoryTcp";
        case Where::Pty:
            return "Pty";
        case Where::Tcp:
            return "Tcp";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

struct XParam {
    XCase c;
    Where where;
};

// Lets gtest print a parameter as "<case> over <where>" in failure messages.
void PrintTo(const XParam& p, std::ostream* os) {
    *os << p.c.name << " over " << Name(p.where);
}

std::vector<XParam> Params() {
    std::vector<XParam> params;
    for (const auto& c : Cases()) {
        params.push_back({c, Where::MemorySerial});
        params.push_back({c, Where::MemoryTcp});
        // Only rows flagged real also run over a pty and loopback TCP, which keeps the slower
        // layer slim.
        if (c.real) {
            params.push_back({c, Where::Pty});
            params.push_back({c, Where::Tcp});
        }
    }
    return params;
}

// What a run returns for checking; when the link does not open it stays default, with
// scriptCompleted false, so the test fails on that check.
struct Transfer {
    std::int32_t result = 0;
    Bytes sent;
    std::vector<std::string> events;
    XmodemDetail detail;
    bool scriptCompleted = false;
    Clock::duration largestHookGap{};  // in memory: exact, on simulated time
};

// The sender on an in-memory line, on simulated time.
Transfer RunInMemory(Transport transport, const Script& script, const Bytes& image) {
    // The reader is attached as the line's peer before the front end and the channels are built on
    // the same line.
    MemoryLine line;
    MemoryReader reader(script);
    line.SetPeer(&reader);
    MemoryFrontEnd frontEnd(line);
    MemoryChannels channels(line);
    DeviceLink link(frontEnd, &channels);
    const LinkSettings settings = MemorySettings(transport);
    Transfer t;
    if (!link.OpenLink(settings).ok()) {
        ADD_FAILURE() << "cannot open the in-memory link";
        return t;
    }
    // The reader starts only once the link is open, and timing starts just before the transfer, so
    // the hook gap covers only XmodemTransmit.
    reader.Start(line);
    frontEnd.StartTiming();
    t.result = XmodemTransmit(link, frontEnd, settings.mode, image.data(),
                              static_cast<std::int32_t>(image.size()), &t.detail, &frontEnd);
    t.largestHookGap = frontEnd.LargestGap();
    link.CloseLink();
    // The bytes written by the tool, which are compared with the expected wire bytes.
    t.sent = line.toolBytes();
    t.scriptCompleted = reader.scriptCompleted();
    t.events = frontEnd.events();
    return t;
}

// Opens a link to a real scripted reader, runs the sender and closes the link.
// `expectedBytes`: how many bytes the reader should get; the link closes only once it has them
// (or after 2 s), since closing a serial port discards output the reader has not read yet.
Transfer RunReal(Transport transport, const Script& script, const Bytes& image,
                 std::size_t expectedBytes = 0) {
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ScriptedReader reader(transport);
    // The reader supplies the settings, so the link connects to the pty or TCP endpoint it listens
    // on.
    const LinkSettings settings = reader.Settings();
    Transfer t;
    if (!link.OpenLink(settings).ok()) {
        ADD_FAILURE() << "cannot open the link to the reader";
        return t;
    }
    reader.Start(script);
    t.result = XmodemTransmit(link, frontEnd, settings.mode, image.data(),
                              static_cast<std::int32_t>(image.size()), &t.detail, &frontEnd);
    // Waits for the full expected byte count (or 2 s) so that CloseLink cannot discard output that
    // is still unread.
    reader.WaitForBytes(expectedBytes, std::chrono::milliseconds(2000));
    link.CloseLink();
    t.sent = reader.Finish();
    t.scriptCompleted = reader.scriptCompleted();
    t.events = frontEnd.events();
    return t;
}

Transfer RunSomewhere(Where where, const Script& script, const Bytes& image,
                      std::size_t expected = 0) {
    switch (where) {
        case Where::MemorySerial:
            return RunInMemory(Transport::Pty, script, image);
        case Where::MemoryTcp:
            return RunInMemory(Transport::Tcp, script, image);
        case Where::Pty:
            return RunReal(Transport::Pty, script, image, expected);
        case Where::Tcp:
            // Falls through to the TCP run below, so every path returns a Transfer.
            break;
    }
    return RunReal(Transport::Tcp, script, image, expected);
}

class XmodemTransfer : public ::testing::TestWithParam<XParam> {};

TEST_P(XmodemTransfer, SendsExactBytesAndReportsProgress) {
    const XCase& c = GetParam().c;
    const Bytes image = MakeImage(static_cast<std::size_t>(c.length));
    const Bytes want = c.expected(image);
    const Where where = GetParam().where;
    // The expected byte count goes to the real runs so that they wait for it before closing the
    // link.
    const Transfer t = RunSomewhere(where, c.script(c.length), image, want.size());

    EXPECT_TRUE(t.scriptCompleted);
    EXPECT_EQ(t.result, c.result);
    EXPECT_EQ(FirstDifference(t.sent, want), "equal");
    EXPECT_EQ(t.detail.blockSize, c.blockSize);
    EXPECT_EQ(t.detail.blocksAcknowledged, c.ackedBlocks);

    // The exact progress sequence: e.g. Checksum130 gives ProgressBegin:130, ProgressSet:128,
    // ProgressSet:256, ProgressEnd, so the last set may exceed the length by the padding.
    std::vector<std::string> progress = {"ProgressBegin:" + std::to_string(c.length)};
    for (int i = 1; i <= c.ackedBlocks; ++i) {
        progress.push_back("ProgressSet:" + std::to_string(i * c.blockSize));
    }
    progress.push_back("ProgressEnd");
    EXPECT_EQ(t.events, progress);  // nothing else: no serial message on any path
    // Only the simulated runs measure the largest gap between hook calls exactly, so only they
    // check that it stays within the hook interval.
    if (where == Where::MemorySerial || where == Where::MemoryTcp) {
        EXPECT_LE(t.largestHookGap, kWaitHookInterval);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, XmodemTransfer, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<XParam>& param) {
                             // Test names join the case and the transport, e.g.
                             // "Crc1025MemoryTcp".
                             return param.param.c.name + Name(param.param.where);
                         });

// The reference encoder above decides most expectations; these pin the layout it must produce
// from a real transfer, byte by byte.
TEST(XmodemLayout, ShortLastCrcBlock) {
    const Bytes image = MakeImage(1025);
    const Transfer t = RunInMemory(Transport::Tcp, AckAll(kAskCrc, 1025), image);
    ASSERT_EQ(t.result, 2048);
    // Two full CRC blocks and the EOT: 2 × 1029 + 1 bytes, with the result padded to 2048.
    ASSERT_EQ(t.sent.size(), 2u * kCrcWire + 1);
    const std::uint8_t* first = t.sent.data();
    EXPECT_EQ(first[0], kStx);
    EXPECT_EQ(first[1], 1);
    // The third byte is the complement of the block number: 255 − 1 = 0xFE.
    EXPECT_EQ(first[2], 0xFE);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1024, first + 3));
    const std::uint8_t* second = first + kCrcWire;
    EXPECT_EQ(second[0], kStx);
    EXPECT_EQ(second[1], 2);
    EXPECT_EQ(second[2], 0xFD);
    EXPECT_EQ(second[3], image[1024]);
    // The padding is a single 0x1A right after the data, followed by zeros: bytes 5 to 1026, which
    // is 1022 zeros.
    EXPECT_EQ(second[4], 0x1A);
    EXPECT_EQ(std::count(second + 5, second + 3 + 1024, 0), 1022);
    const std::uint16_t crc = ReferenceCrc(second + 3, 1024);
    // The CRC is taken over all 1024 data bytes, padding included, and goes out high byte first.
    EXPECT_EQ(second[1027], crc >> 8);  // high byte first
    EXPECT_EQ(second[1028], crc & 0xFF);
    EXPECT_EQ(t.sent.back(), kEot);
}

TEST(XmodemLayout, ShortLastChecksumBlock) {
    const Bytes image = MakeImage(130);
    const Transfer t = RunInMemory(Transport::Tcp, AckAll(kNak, 130), image);
    ASSERT_EQ(t.result, 256);
    ASSERT_EQ(t.sent.size(), 2u * kSumWire + 1);
    const std::uint8_t* second = t.sent.data() + kSumWire;
    EXPECT_EQ(second[0], kSoh);
    EXPECT_EQ(second[1], 2);
    EXPECT_EQ(second[2], 0xFD);
    EXPECT_EQ(second[3], image[128]);
    EXPECT_EQ(second[4], image[129]);
    EXPECT_EQ(second[5], 0x1A);
    // Bytes 6 to 130 after the 0x1A are zeros: 125 of them.
    EXPECT_EQ(std::count(second + 6, second + 3 + 128, 0), 125);
    // The checksum is the byte sum of the block's data mod 256, so the zero padding adds nothing
    // to it.
    EXPECT_EQ(second[131], static_cast<std::uint8_t>(image[128] + image[129] + 0x1A));
}

TEST(XmodemLayout, BlockNumbersWrapAfter255) {
    const Bytes image = MakeImage(75776);
    const Transfer t = RunInMemory(Transport::Tcp, AckAll(kNak, 75776), image);
    ASSERT_EQ(t.result, 75776);
    // 592 checksum blocks and one EOT, with no padding since 592 × 128 = 75776.
    ASSERT_EQ(t.sent.size(), 592u * kSumWire + 1);
    auto header = [&](int index) {
        return t.sent.data() + static_cast<std::size_t>(index) * kSumWire;
    };
    // Index 254 is block 255 with complement 0x00; block 256 at index 255 wraps to number 0 with
    // complement 0xFF.
    EXPECT_EQ(header(254)[1], 255);
    EXPECT_EQ(header(254)[2], 0x00);
    EXPECT_EQ(header(255)[1], 0);
    EXPECT_EQ(header(255)[2], 0xFF);
    EXPECT_EQ(header(256)[1], 1);
    EXPECT_EQ(header(591)[0], kSoh);
    // The last block, 592, is numbered 592 mod 256 = 80 = 0x50, with complement 0xAF.
    EXPECT_EQ(header(591)[1], 0x50);
    EXPECT_EQ(header(591)[2], 0xAF);
    // The image ends exactly on a block boundary: no 0x1A anywhere as padding.
    EXPECT_TRUE(std::equal(image.end() - 128, image.end(), header(591) + 3));
}

TEST(XmodemLayout, FullImageWithCrcFillsTheBarOnlyAtTheEnd) {
    const Bytes image = MakeImage(75776);
    const Transfer t = RunInMemory(Transport::Tcp, AckAll(kAskCrc, 75776), image);
    ASSERT_EQ(t.result, 75776);
    ASSERT_EQ(t.sent.size(), 74u * kCrcWire + 1);
    // The number byte of the 74th and last CRC block.
    EXPECT_EQ(t.sent[73 * kCrcWire + 1], 74);
    EXPECT_EQ(t.events.front(), "ProgressBegin:75776");
    // The last two sets are 73 × 1024 = 74752 and 74 × 1024 = 75776, the latter right before
    // ProgressEnd, so the bar fills only with the last block.
    EXPECT_EQ(t.events[t.events.size() - 2], "ProgressSet:75776");
    EXPECT_EQ(t.events[t.events.size() - 3], "ProgressSet:74752");
}

// Each call starts afresh: a second transfer on the same link numbers from 1 again and
// synchronises anew.
TEST(XmodemLayout, EveryCallStartsAfresh) {
    RecordingFrontEnd frontEnd;
    DeviceLink link(frontEnd);
    ScriptedReader reader(Transport::Tcp);
    const LinkSettings settings = reader.Settings();
    ASSERT_TRUE(link.OpenLink(settings).ok());
    // The script joins both transfers: a checksum ask for the 200-byte image and then a CRC ask
    // for the 10-byte one.
    Script s = AckAll(kNak, 200);
    Append(s, AckAll(kAskCrc, 10));
    reader.Start(s);
    const Bytes first = MakeImage(200, 1);
    const Bytes second = MakeImage(10, 2);
    // Two checksum blocks give 256; the second call re-synchronises to CRC and returns a single
    // 1024-byte block.
    EXPECT_EQ(XmodemTransmit(link, frontEnd, settings.mode, first.data(), 200), 256);
    EXPECT_EQ(XmodemTransmit(link, frontEnd, settings.mode, second.data(), 10), 1024);
    link.CloseLink();
    const Bytes want =
        Wire().AllBlocks(128, first).Byte(kEot).AllBlocks(1024, second).Byte(kEot).bytes;
    EXPECT_EQ(FirstDifference(reader.Finish(), want), "equal");
}

}  // namespace
}  // namespace quill::test
