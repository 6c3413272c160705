/*
 * Tests for SettingsStore, the code that keeps the upgrade user name and password in a settings
 * folder. Load on an empty folder gives the defaults. Save and Load round-trip a pair, and the
 * test checks the file modes and that no stray files are left. A failed Save leaves the earlier
 * pair intact. Bad stored values are dropped one by one, and the default folder follows
 * XDG_CONFIG_HOME. Each test gets its own TempDir, and the environment change below happens once,
 * before any test.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support.h"

namespace quill {
namespace {

// No test of this program reaches the keyring of whoever runs it: the keyring tests start a bus
// of their own, and everything else (children included) sees no session bus at all.
const bool kNoDesktopBus = [] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/quillmere-tests-have-no-session-bus", 1);
    // This initializer runs during static initialization, before main, so every test and every
    // child it starts already sees no session bus.
    return true;
}();

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits:
// a private folder gives 0700, not 040700. If stat fails, the EXPECT records it and the zeroed st
// makes this return 0.
int ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 07777);
}

std::string Text(const std::string& path) {
    const auto bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Names in the folder other than the two settings files: leftovers of a failed write.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    // Only direct entries are listed. directory_iterator throws if dir does not exist, so call
    // this only after a Save has created the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name != "settings.conf" && name != "password") {
            names.push_back(name);
        }
    }
    return names;
}

TEST(SettingsStore, DefaultsWhenNothingIsStored) {
    TempDir home;
    const SettingsStore store(home / "Quillmere");
    const SettingsResult result = store.Load();
    const UpgradeCredentials& loaded = result.credentials;
    EXPECT_EQ(loaded.user(), kDefaultUserName);
    EXPECT_EQ(loaded.password(), kDefaultPassword);
    EXPECT_EQ(result.place, PasswordPlace::None);
    EXPECT_FALSE(result.userStored);
    EXPECT_EQ(result.notice, std::nullopt) << "the default password is no file's";
    // No session bus here: the keyring was not asked, and the result says why.
    ASSERT_TRUE(result.keyringProblem);
    EXPECT_EQ(SettingsText(*result.keyringProblem), "no session bus");
    // Load also reports the missing keyring, yet it must not create the settings folder.
    EXPECT_FALSE(std::filesystem::exists(home / "Quillmere")) << "Load must not create files";
}

TEST(SettingsStore, RoundTripWithModesAndNoLeftovers) {
    TempDir home;
    const std::string dir = home / "deeper/Quillmere";  // missing parents are made too
    const SettingsStore store(dir);
    // The empty pair must load back as empty and not fall back to the defaults. This differs from
    // StoredValues, where invalid values are replaced.
    for (const auto& [user, password] : {std::pair{"operator_12c", "p@ss w"}, {"", ""}}) {
        const auto credentials = UpgradeCredentials::Make(user, password);
        ASSERT_TRUE(credentials);
        const SettingsResult saved = store.Save(*credentials);
        ASSERT_FALSE(saved.failure) << SettingsText(*saved.failure);
        const UpgradeCredentials loaded = store.Load().credentials;
        EXPECT_EQ(loaded.user(), user);
        EXPECT_EQ(loaded.password(), password);
    }
    // The modes are checked after both saves. The parent "deeper", which Save had to create, must
    // also be 0700.
    EXPECT_EQ(ModeOf(dir), 0700);
    EXPECT_EQ(ModeOf(home / "deeper"), 0700);
    EXPECT_EQ(ModeOf(dir + "/password"), 0600);
    EXPECT_EQ(ModeOf(dir + "/settings.conf"), 0600);
    EXPECT_TRUE(Leftovers(dir).empty());
    EXPECT_EQ(Text(dir + "/settings.conf").find("p@ss"), std::string::npos)
        << "the password must live in its own file only";
}

TEST(SettingsStore, PasswordFileIsCreatedPrivateWhateverTheUmask) {
    TempDir home;
    // With umask 0, any mode the store did not set itself would show through. The old umask is
    // restored before the ASSERT, so a failure cannot leave umask 0 for later tests.
    const mode_t old = ::umask(0);
    const SettingsStore store(home / "Quillmere");
    const bool saved = !store.Save(*UpgradeCredentials::Make("u", "pw")).failure;
    ::umask(old);
    ASSERT_TRUE(saved);
    EXPECT_EQ(ModeOf(home / "Quillmere/password"), 0600);
    EXPECT_EQ(ModeOf(home / "Quillmere"), 0700);
}

// A failure at any point of Save leaves the earlier pair exactly as it was, and no temporary
// file behind. A directory standing where a file must go makes the rename fail even for root.
TEST(SettingsStore, FailedSaveKeepsTheOldPairWhole) {
    for (const std::string blocked : {"password", "settings.conf"}) {
        SCOPED_TRACE(blocked);
        TempDir home;
        const std::string dir = home / "Quillmere";
        const SettingsStore store(dir);
        ASSERT_FALSE(store.Save(*UpgradeCredentials::Make("olduser", "oldpw")).failure);
        const std::string other = blocked == "password" ? "settings.conf" : "password";
        const std::string otherBefore = Text(dir + "/" + other);
        // The file is replaced by a non-empty directory. Renaming a file onto a directory fails,
        // so that step of Save fails for this name.
        std::filesystem::remove(dir + "/" + blocked);
        std::filesystem::create_directories(dir + "/" + blocked + "/in-the-way");

        const SettingsResult saved = store.Save(*UpgradeCredentials::Make("newuser", "newpw"));
        ASSERT_TRUE(saved.failure);
        EXPECT_EQ(saved.failure->kind, SettingsError::Kind::CannotReplace);
        const std::string why = SettingsText(*saved.failure);
        EXPECT_NE(why.find(blocked), std::string::npos) << why;
        // The file that was not blocked must still hold the old content, so neither half of the
        // pair was written.
        EXPECT_EQ(Text(dir + "/" + other), otherBefore);
        EXPECT_TRUE(Leftovers(dir).empty());
    }
}

TEST(SettingsStore, SettingsFolderThatIsAFileFails) {
    TempDir home;
    WriteFile(home / "Quillmere", std::string_view("not a folder"));
    // The path already exists as a regular file, so the folder cannot be created. The file's text
    // must stay unchanged.
    const SettingsResult saved = SettingsStore(home / "Quillmere").Save(UpgradeCredentials());
    ASSERT_TRUE(saved.failure);
    EXPECT_FALSE(SettingsText(*saved.failure).empty());
    EXPECT_EQ(Text(home / "Quillmere"), "not a folder");
}

// A null settings or password field means that file is not written at all.
struct StoredCase {
    const char* name;
    const char* settings;  // content of settings.conf, nullptr for none
    const char* password;  // content of password, nullptr for none
    const char* user;      // expected after Load
    const char* expectedPassword;
};

// Gives GoogleTest the case's name for failure messages instead of dumping the struct's bytes.
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

class StoredValues : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredValues, InvalidValuesAreIgnoredOneByOne) {
    const StoredCase& c = GetParam();
    TempDir home;
    std::filesystem::create_directories(home / "Quillmere");
    if (c.settings != nullptr) {
        WriteFile(home / "Quillmere/settings.conf", std::string_view(c.settings));
    }
    if (c.password != nullptr) {
        WriteFile(home / "Quillmere/password", std::string_view(c.password));
    }
    const UpgradeCredentials loaded = SettingsStore(home / "Quillmere").Load().credentials;
    EXPECT_EQ(loaded.user(), c.user);
    EXPECT_EQ(loaded.password(), c.expectedPassword);
}

// Each field falls back on its own. In user_13_bytes the user becomes admin while "pw" is kept,
// and in password_7_bytes user x is kept while the password becomes 12345. The trailing newline of
// the password file is not part of the password, so "s3cr\n" loads as "s3cr".
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredValues,
    ::testing::Values(StoredCase{"valid", "# c\n\nother=1\nuser=alice\n", "s3cr\n", "alice",
                                 "s3cr"},
                      StoredCase{"no_newline_at_end", "user=bob", "abc", "bob", "abc"},
                      StoredCase{"last_user_line_wins", "user=a\nuser=b\n", nullptr, "b", "12345"},
                      StoredCase{"user_13_bytes", "user=abcdefghijklm\n", "pw\n", "admin", "pw"},
                      StoredCase{"user_not_ascii", "user=j\xc3\xb6rg\n", nullptr, "admin", "12345"},
                      StoredCase{"password_7_bytes", "user=x\n", "1234567\n", "x", "12345"},
                      StoredCase{"password_two_lines", nullptr, "ab\ncd\n", "admin", "12345"},
                      StoredCase{"password_control_byte", nullptr, "a\tb\n", "admin", "12345"},
                      StoredCase{"no_user_key", "name=x\n", nullptr, "admin", "12345"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SettingsStore, DefaultFolderFollowsXdgConfigHome) {
    // The old value is copied into keep because a later setenv may invalidate the pointer getenv
    // returned. Only EXPECTs come before the restore, so the restore at the end always runs.
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string keep = savedXdg != nullptr ? savedXdg : "";
    ::setenv("XDG_CONFIG_HOME", "/some/where", 1);
    EXPECT_EQ(SettingsStore::DefaultConfigDir(), "/some/where/Quillmere");
    EXPECT_EQ(SettingsStore().configDir(), "/some/where/Quillmere");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
    // A relative value is ignored, and the fallback ends in /.config/Quillmere.
    const std::string fallback = SettingsStore::DefaultConfigDir();
    EXPECT_EQ(fallback.find("relative"), std::string::npos);
    EXPECT_NE(fallback.find("/.config/Quillmere"), std::string::npos);
    if (savedXdg != nullptr) {
        ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace quill
