// Where the credentials came from: the CLI says it once on standard error (and in a fleet's JSON
// summary), says when the keyring could not be asked and what to do then, and a refusal names a
// built-in password. The password itself is never printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "fleet_support.h"

namespace quill::testing {
namespace {

constexpr const char* kReaderPassword = "654321";

struct SourceCase {
    const char* name;
    const char* storedUser;      // settings.conf's user, nullptr for none
    const char* storedPassword;  // the private password file's line, nullptr for none
    const char* flagPassword;    // --password-file's line, nullptr for no flag
    bool userFlag;               // --user admin
    int exitCode;
    const char* credentials;  // the credentials line; CFG stands for the settings folder, PW
                              // for the --password-file path
    bool advice;              // the keyring line with the ways out follows
    const char* refusal;      // what follows "reply byte 0x05" on the reason line of a
                              // refusal, nullptr on success
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

// One pass over the template: a substituted path is never scanned again, since a random
// folder name may itself hold "CFG" or "PW".
std::string Expand(std::string_view text, const std::string& cfg, const std::string& pw) {
    std::string out;
    while (!text.empty()) {
        if (text.starts_with("CFG")) {
            out += cfg;
            text.remove_prefix(3);
        } else if (text.starts_with("PW")) {
            out += pw;
            text.remove_prefix(2);
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

class CredentialsSourceLine : public ::testing::TestWithParam<SourceCase> {};

// No session bus, as over SSH or from cron: the keyring cannot be asked.
TEST_P(CredentialsSourceLine, SaysOnceWhereTheyCameFrom) {
    const SourceCase& c = GetParam();
    TempDir dir;
    const std::string cfg = dir / "config/Quillmere";
    std::filesystem::create_directories(cfg);
    if (c.storedUser != nullptr) {
        WriteFile(cfg + "/settings.conf", "user=" + std::string(c.storedUser) + "\n");
    }
    if (c.storedPassword != nullptr) {
        WriteFile(cfg + "/password", std::string(c.storedPassword) + "\n");
        ::chmod((cfg + "/password").c_str(), 0600);
    }
    const std::string firmware = dir.Write("fw.bin", Pattern(3000, 3));
    SimReaders sim(1, {"--password", kReaderPassword});
    ASSERT_TRUE(sim.up());
    std::vector<std::string> argv = {CliPath(), "--tcp", sim.Target(1)};
    if (c.userFlag) {
        argv.insert(argv.end(), {"--user", "admin"});
    }
    const std::string pwFile = dir / "pw.txt";
    if (c.flagPassword != nullptr) {
        WriteFile(pwFile, std::string(c.flagPassword) + "\n");
        ::chmod(pwFile.c_str(), 0600);
        argv.insert(argv.end(), {"--password-file", pwFile});
    }
    argv.push_back(firmware);
    const RunResult r = RunProcess({.argv = argv,
                                    .env = {{"XDG_CONFIG_HOME", dir / "config"},
                                            {"XDG_RUNTIME_DIR", dir.path()},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""}}},
                                   Ms(30000));
    sim.Finish(1);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::string line = "quillmere-cli: " + Expand(c.credentials, cfg, pwFile) + "\n";
    const std::size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("credentials:", at + line.size()), std::string::npos) << "said once only";
    const std::string advice =
        "quillmere-cli: the keyring could not be asked (no session bus), so a password stored "
        "there from the window is not used; give the password with --password-file FILE, or run "
        "quillmere-cli inside the desktop session\n";
    EXPECT_EQ(r.err.find(advice) == at + line.size(), c.advice) << r.err;
    if (!c.advice) {
        EXPECT_EQ(r.err.find("the keyring could not be asked ("), std::string::npos) << r.err;
    }
    if (c.refusal != nullptr) {
        EXPECT_NE(r.err.find("quillmere-cli: reader refused with reply byte 0x05" +
                             std::string(c.refusal) + "\n"),
                  std::string::npos)
            << r.err;
    }
    for (const char* secret : {kReaderPassword, "12345", "111111"}) {
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsSourceLine,
    ::testing::Values(
        SourceCase{"built_in_defaults", nullptr, nullptr, nullptr, false, 1,
                   "credentials: the user name and the password from the built-in defaults (the "
                   "keyring could not be asked: no session bus)",
                   true,
                   "; the password came from the built-in default (the keyring could not be "
                   "asked: no session bus)"},
        SourceCase{"stored_user_default_password", "admin", nullptr, nullptr, false, 1,
                   "credentials: the user name from the settings file CFG/settings.conf, the "
                   "password from the built-in default (the keyring could not be asked: no "
                   "session bus)",
                   true,
                   "; the password came from the built-in default (the keyring could not be "
                   "asked: no session bus)"},
        SourceCase{"private_file", "admin", kReaderPassword, nullptr, false, 0,
                   "credentials: the user name from the settings file CFG/settings.conf, the "
                   "password from the file CFG/password (the keyring could not be asked: no "
                   "session bus)",
                   false, nullptr},
        SourceCase{"password_file_flag", nullptr, nullptr, kReaderPassword, false, 0,
                   "credentials: the user name from the built-in default, the password from "
                   "--password-file PW",
                   false, nullptr},
        // A wrong password that the operator gave is no built-in one: the reason stays bare.
        SourceCase{"both_flags_wrong_password", "other", nullptr, "111111", true, 1,
                   "credentials: the user name from --user, the password from --password-file PW",
                   false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CredentialsSource, BareRefusalWithTheOperatorsPassword) {
    // The last case above checks the line; here the reason must carry no note at all.
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(100, 4));
    const std::string pwFile = dir / "pw.txt";
    WriteFile(pwFile, std::string_view("111111\n"));
    ::chmod(pwFile.c_str(), 0600);
    SimReaders sim(1, {"--password", kReaderPassword});
    ASSERT_TRUE(sim.up());
    const RunResult r =
        RunProcess({.argv = {CliPath(), "--tcp", sim.Target(1), "--password-file", pwFile,
                             "--quiet", firmware},
                    .env = {{"XDG_CONFIG_HOME", dir / "config"}, {"DBUS_SESSION_BUS_ADDRESS", ""}}},
                   Ms(30000));
    sim.Finish(1);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "quillmere-cli: reader refused with reply byte 0x05\n")
        << "--quiet keeps the credentials line off, and the operator's password gets no note";
}

// A fleet's JSON summary says the same, and every refused reader's reason names the default.
TEST(CredentialsSource, FleetSummaryCarriesTheSource) {
    TempDir dir;
    const std::string firmware = dir.Write("fw.bin", Pattern(2000, 5));
    SimReaders sim(2, {"--password", kReaderPassword});
    ASSERT_TRUE(sim.up());
    WriteFile(dir / "fleet.txt", sim.Target(1) + " one\n" + sim.Target(2) + " two\n");
    const RunResult r = RunProcess(
        {.argv = {CliPath(), "--fleet", dir / "fleet.txt", "--json", "--quiet", firmware},
         .env = {{"XDG_CONFIG_HOME", dir / "config"},
                 {"XDG_RUNTIME_DIR", dir.path()},
                 {"DBUS_SESSION_BUS_ADDRESS", ""}}},
        Ms(60000));
    sim.Finish(2);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::vector<Fields> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].at("reason"),
                  "reader refused with reply byte 0x05; the password came from the built-in "
                  "default (the keyring could not be asked: no session bus)");
    }
    const Fields& summary = lines[2];
    ASSERT_EQ(summary.count("summary"), 1u);
    EXPECT_EQ(summary.at("user_source"), "default");
    EXPECT_EQ(summary.at("password_source"), "default");
    EXPECT_EQ(summary.at("keyring_problem"), "no session bus");
    EXPECT_NE(summary.at("credentials").find("--password-file FILE"), std::string::npos);
    EXPECT_NE(summary.at("credentials").find("desktop session"), std::string::npos);
    EXPECT_EQ(r.out.find("12345"), std::string::npos);
}

}  // namespace
}  // namespace quill::testing
