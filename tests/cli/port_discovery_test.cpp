// Port discovery against a fake sysfs and /dev: what is listed and what is left out, by-id names,
// --list-ports as a table and as JSON, and the warning about a slow USB adapter, down to a whole
// upgrade through a by-id name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/port_list.h"
#include "cli/serial_diagnostics.h"
#include "fake_sysfs.h"
#include "link/port_discovery.h"
#include "support.h"

namespace quill::testing {
namespace {

// One row of what a listed port must report; an empty string stands for a field the port does not
// have, and the table below uses it for every field the plain serial ports lack.
struct ExpectedPort {
    std::string device;  // base name under the dev root
    std::string byId;
    std::string driver;
    std::string vendor, product, serial, manufacturer, productName;
    // -1 where the port has no latency timer (ttyACM0 and the ttyS ports below), 16 for the FTDI
    // adapter.
    int latencyMs;
};

TEST(PortDiscovery, ListsRealPortsWithTheirIdentityAndLeavesPlaceholdersOut) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    const std::vector<SerialPortInfo> ports = ListSerialPorts(roots);

    // Ports are compared by index, so this table also fixes the order ListSerialPorts returns:
    // ttyACM0, ttyS0, ttyS2, ttyUSB0.
    const ExpectedPort expected[] = {
        {"ttyACM0", kAcmById, "cdc_acm", "2341", "0043", "85734323", "Arduino (www.arduino.cc)", "",
         -1},
        {"ttyS0", "", "serial", "", "", "", "", "", -1},
        {"ttyS2", "", "serial", "", "", "", "", "", -1},  // behind the serial core's port device
        {"ttyUSB0", kFtdiById, "ftdi_sio", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART",
         16},
    };
    // An assert, not an expect, so a wrong count stops the test before the loop indexes past
    // either array.
    ASSERT_EQ(ports.size(), std::size(expected))
        << "ttyS1 and ttyS3 are placeholders, tty1 virtual";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const SerialPortInfo& p = ports[i];
        const ExpectedPort& e = expected[i];
        SCOPED_TRACE(e.device);
        EXPECT_EQ(p.device, roots.dev + "/" + e.device);
        EXPECT_EQ(p.byIdName, e.byId);
        EXPECT_EQ(p.driver, e.driver);
        EXPECT_EQ(p.vendorId, e.vendor);
        EXPECT_EQ(p.productId, e.product);
        EXPECT_EQ(p.serialNumber, e.serial);
        EXPECT_EQ(p.manufacturer, e.manufacturer);
        EXPECT_EQ(p.product, e.productName);
        EXPECT_EQ(p.latencyTimerMs, e.latencyMs);
        // The preferred path is the by-id link under the dev root when the port has a by-id name;
        // otherwise it is the device node itself, as for the ttyS ports.
        EXPECT_EQ(p.PreferredPath(roots.dev),
                  e.byId.empty() ? p.device : roots.dev + "/serial/by-id/" + e.byId);
    }
    // The last port is ttyUSB0, the only one with a latency timer; its sysfs file must be the one
    // the fake tree wrote.
    EXPECT_EQ(ports.back().latencyTimerPath, FakeLatencyTimerPath(dir.path()));
}

// Roots that point at folders which do not exist give an empty list rather than an error.
TEST(PortDiscovery, NoTreeMeansNoPorts) {
    TempDir dir;
    EXPECT_TRUE(ListSerialPorts({dir / "sys", dir / "dev"}).empty());
}

// Only a bare name found under dev/serial/by-id is rewritten to its full path. A full by-id path,
// COM names, other paths, unknown names, bare kernel names and the same by-id name in another
// folder all come back unchanged.
TEST(PortDiscovery, ResolvesByIdNamesAndLeavesOtherNamesAlone) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    const std::string byIdPath = roots.dev + "/serial/by-id/" + kFtdiById;
    const struct {
        std::string name;
        std::string resolved;
    } cases[] = {
        {kFtdiById, byIdPath},
        {byIdPath, byIdPath},
        {"COM5", "COM5"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"usb-no-such-adapter", "usb-no-such-adapter"},
        {"ttyUSB0", "ttyUSB0"},
        {dir / "elsewhere" + "/" + kFtdiById, dir / "elsewhere" + "/" + kFtdiById},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveSerialName(c.name, roots), c.resolved) << c.name;
    }
}

TEST(LatencyWarning, NamesTheSysfsFileAndTheFixOnlyForASlowAdapter) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    const std::string latency = FakeLatencyTimerPath(dir.path());
    // The device node and its by-id link must lead to the same warning, which quotes the 16 ms
    // value and the command that writes 1 into the sysfs file.
    for (const std::string& path :
         {roots.dev + "/ttyUSB0", roots.dev + "/serial/by-id/" + std::string(kFtdiById)}) {
        const std::string warning = cli::LatencyWarning(path, roots);
        EXPECT_NE(warning.find("16 ms"), std::string::npos) << warning;
        EXPECT_NE(warning.find("echo 1 | sudo tee " + latency), std::string::npos) << warning;
    }
    EXPECT_EQ(cli::LatencyWarning(roots.dev + "/ttyACM0", roots), "");  // no latency timer
    EXPECT_EQ(cli::LatencyWarning(roots.dev + "/ttyS0", roots), "");
    EXPECT_EQ(cli::LatencyWarning(dir / "pty", roots), "");  // not a listed port at all
    // After the fake timer is set to 1, the same adapter no longer draws a warning.
    std::ofstream(latency) << "1\n";
    EXPECT_EQ(cli::LatencyWarning(roots.dev + "/ttyUSB0", roots), "")
        << "1 ms is as low as it goes";
}

// --- quillmere-cli --list-ports ---

RunResult ListPortsCli(const DiscoveryRoots& roots, std::vector<std::string> extra = {}) {
    SpawnOptions options{.argv = {CliPath(), "--list-ports"}};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    // These variables point the CLI at the fake tree in place of the real sysfs and /dev.
    options.env = {{"QUILLMERE_SYSFS_ROOT", roots.sysfs}, {"QUILLMERE_DEV_ROOT", roots.dev}};
    return RunProcess(options, Ms(10000));
}

TEST(ListPortsCli, TableHasOneAlignedLinePerPort) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    const RunResult r = ListPortsCli(roots);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // One heading line plus the four ports of the fake tree.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0].rfind("DEVICE ", 0), 0u);
    // Columns line up: every field of a line starts where its heading starts.
    const std::size_t byIdColumn = lines[0].find("BY-ID");
    const std::size_t driverColumn = lines[0].find("DRIVER");
    const std::string& usb = lines[4];
    EXPECT_EQ(usb.rfind(roots.dev + "/ttyUSB0 ", 0), 0u) << usb;
    EXPECT_EQ(usb.substr(byIdColumn, std::string(kFtdiById).size()), kFtdiById);
    // Nine characters include the trailing space, proving the driver field ends where it should.
    EXPECT_EQ(usb.substr(driverColumn, 9), "ftdi_sio ");
    for (const char* field : {" 0403:6001 ", " A50285BI ", " FTDI FT232R USB UART"}) {
        EXPECT_NE(usb.find(field), std::string::npos) << field << " in " << usb;
    }
    EXPECT_EQ(lines[2].substr(byIdColumn, 2), "- ") << lines[2];  // ttyS0 has no by-id name
    EXPECT_EQ(r.out.find("ttyS1"), std::string::npos);
    EXPECT_EQ(r.out.find("ttyS3"), std::string::npos);
}

TEST(ListPortsCli, JsonIsOneArrayOfPortObjects) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    const RunResult r = ListPortsCli(roots, {"--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), '[');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
    // The whole array sits on one line, closed by the only newline.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    // The exact text also fixes the key order of each object.
    const std::string usb = "{\"device\":\"" + roots.dev + "/ttyUSB0\",\"by_id\":\"" + kFtdiById +
                            "\",\"path\":\"" + roots.dev + "/serial/by-id/" + kFtdiById +
                            "\",\"driver\":\"ftdi_sio\",\"vendor_id\":\"0403\",\"product_id\":"
                            "\"6001\",\"serial\":\"A50285BI\",\"manufacturer\":\"FTDI\","
                            "\"product\":\"FT232R USB UART\",\"latency_timer_ms\":16}";
    EXPECT_NE(r.out.find(usb), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"device\":\"" + roots.dev + "/ttyS0\",\"by_id\":\"\",\"path\":\"" +
                         roots.dev + "/ttyS0\""),
              std::string::npos);
    // A port without a latency timer gets null, not -1.
    EXPECT_NE(r.out.find("\"latency_timer_ms\":null"), std::string::npos);
    // One object per port; no field value holds a brace.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), 4);
}

// Nothing found is still success: the table says where it looked, JSON gives an empty array.
TEST(ListPortsCli, NothingFoundIsOneClearLineAndSuccess) {
    TempDir dir;
    const DiscoveryRoots empty{dir / "sys", dir / "dev"};
    const RunResult table = ListPortsCli(empty);
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_EQ(table.out, "no serial ports found (looked in " + empty.dev + ")\n");
    const RunResult json = ListPortsCli(empty, {"--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out, "[]\n");
}

TEST(ListPortsCli, RefusesArgumentsOfAnUpgrade) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {"--tcp", "127.0.0.1:1"}, {"fw.bin"}, {"--set-credentials"}, {"--list-ports=x"}}) {
        const RunResult r = ListPortsCli(roots, extra);
        EXPECT_EQ(r.exitCode, 2) << extra[0];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--list-ports"), std::string::npos) << r.err;
    }
}

// A whole upgrade through the by-id name of the fake adapter, whose device node is the
// simulator's pty: the name resolves, the warning comes once, and the reader gets the image.
TEST(ListPortsCli, ByIdNameReachesTheReaderAndWarnsOnceAboutTheLatencyTimer) {
    TempDir dir;
    const DiscoveryRoots roots = MakeFakeSerialTree(dir.path());
    const Bytes image = Pattern(1500, 5);
    WriteFile(dir / "fw.bin", image);
    // The simulator's pty takes the place of ttyUSB0's device node, and it saves the image it
    // receives to saved.bin.
    Child sim({.argv = {SimPath(), "--sessions", "1", "--save", dir / "saved.bin", "--pty",
                        roots.dev + "/ttyUSB0"}});
    // Waits until the simulator announces its serial line, so the pty is in place before the CLI
    // opens the by-id name; on a timeout the simulator's stderr explains why.
    ASSERT_NE(sim.WaitForLine("serial line at ", Ms(5000)), "") << sim.Finish(Ms(2000)).err;

    const RunResult r =
        RunProcess({.argv = {CliPath(), "--serial", kFtdiById, "--quiet", dir / "fw.bin"},
                    .env = {{"XDG_CONFIG_HOME", dir / "config"},
                            {"QUILLMERE_SYSFS_ROOT", roots.sysfs},
                            {"QUILLMERE_DEV_ROOT", roots.dev}}},
                   Ms(60000));
    // Finished only after the CLI ends, so the simulator's status and saved file are final before
    // they are checked.
    const RunResult simEnd = sim.Finish(Ms(15000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Upgrade successful, please wait for Reader restart...\n");
    const std::string latency = FakeLatencyTimerPath(dir.path());
    const std::string fix = "echo 1 | sudo tee " + latency;
    const auto first = r.err.find(fix);
    ASSERT_NE(first, std::string::npos) << r.err;
    // A second search that starts just past the first match must find no repeat of the fix.
    EXPECT_EQ(r.err.find(fix, first + 1), std::string::npos) << "warned more than once: " << r.err;
    // With --quiet the warning is the only line on standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(simEnd.exitCode, 0) << simEnd.out << simEnd.err;
    // The reader must have stored the sent image byte for byte.
    EXPECT_EQ(ReadFile(dir / "saved.bin"), image);
}

}  // namespace
}  // namespace quill::testing
