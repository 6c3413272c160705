// The password in the desktop's Secret Service: a real gnome-keyring-daemon on a private D-Bus
// session that the tests start and end themselves, the fallback to the 0600 file without a bus or
// without a keyring on it, the move from the file into the keyring, and a locked keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "settings/settings_store.h"
#include "support.h"

namespace quill::testing {
namespace {

constexpr const char* kKeyringPassword = "unlock-me";  // the test keyring's own password

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::string Text(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A D-Bus session bus of its own: no service files, so nothing is started behind our back.
class PrivateBus {
  public:
    explicit PrivateBus(const TempDir& dir) {
        const std::string config = dir / "bus.conf";
        WriteFile(
            config,
            std::string_view("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>"));
        daemon_ = std::make_unique<Child>(
            SpawnOptions{.argv = {QUILLMERE_DBUS_DAEMON, "--config-file=" + config,
                                  "--print-address=1", "--nofork"}});
        address_ = daemon_->WaitForLine("unix:", Ms(10000));
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
            address_.pop_back();
        }
    }
    ~PrivateBus() {
        if (daemon_) {
            daemon_->Terminate(Ms(5000));
        }
    }
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// The process's own connection to `address`; it must not end the process when the bus goes.
GDBusConnection* Connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

bool NameHasOwner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
}

// The keyring item as another Secret Service client sees it.
const SecretSchema* Schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quillmere.UpgradePassword";
        s.attributes[0].name = "application";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "user";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

std::string InKeyring(const std::string& user) {
    gchar* found = secret_password_lookup_sync(Schema(), nullptr, nullptr, "application",
                                               "quillmere", "user", user.c_str(), nullptr);
    std::string value = found != nullptr ? found : "<none>";
    secret_password_free(found);
    return value;
}

// One bus and one gnome-keyring-daemon (its login keyring unlocked with a known password) for
// the suite; this process's session bus is that one while the suite runs.
class KeyringSession : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new TempDir;
        bus_ = new PrivateBus(*home_);
        if (bus_->address().empty()) {
            return;
        }
        connection_ = Connect(bus_->address());
        const std::string runtime = *home_ / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        keyring_ = new Child(
            {.argv = {QUILLMERE_GNOME_KEYRING, "--foreground", "--unlock", "--components=secrets"},
             .env = {{"HOME", *home_ / "home"},
                     {"XDG_DATA_HOME", *home_ / "data"},
                     {"XDG_RUNTIME_DIR", runtime},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}},
             .stdinText = std::string(kKeyringPassword)});
        // It says nothing when ready; it owns the Secret Service name then (bounded: 10 s).
        for (int i = 0; i < 200 && connection_ != nullptr && !ready_; ++i) {
            ready_ = NameHasOwner(connection_, "org.freedesktop.secrets");
            if (!ready_) {
                g_usleep(50 * 1000);
            }
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // libsecret's own connection is the process-wide session bus; it too must outlive the
        // bus without ending the process.
        if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
    }
    static void TearDownTestSuite() {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (keyring_ != nullptr) {
            keyring_->Terminate(Ms(5000));
        }
        delete keyring_;
        if (connection_ != nullptr) {
            g_object_unref(connection_);
        }
        delete bus_;
        delete home_;
        keyring_ = nullptr;
        connection_ = nullptr;
        bus_ = nullptr;
        home_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ready_) << "gnome-keyring-daemon did not come up on "
                            << (bus_ != nullptr ? bus_->address() : std::string("no bus"));
    }

    TempDir config;
    std::string dir() const { return config / "Quillmere"; }

    static inline TempDir* home_ = nullptr;
    static inline PrivateBus* bus_ = nullptr;
    static inline Child* keyring_ = nullptr;
    static inline GDBusConnection* connection_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(KeyringSession, SaveKeepsThePasswordInTheKeyringOnly) {
    const SettingsStore store(dir());
    const SettingsResult saved = store.Save(*UpgradeCredentials::Make("kuser", "kpw1"));
    ASSERT_FALSE(saved.failure) << SettingsText(*saved.failure);
    EXPECT_EQ(saved.place, PasswordPlace::Keyring);
    EXPECT_EQ(saved.notice, std::nullopt);
    EXPECT_FALSE(Exists(dir() + "/password"));
    EXPECT_NE(Text(dir() + "/settings.conf").find("user=kuser"), std::string::npos);
    EXPECT_EQ(Text(dir() + "/settings.conf").find("kpw1"), std::string::npos);
    EXPECT_EQ(InKeyring("kuser"), "kpw1");

    const SettingsStore again(dir());
    const SettingsResult result = again.Load();
    const UpgradeCredentials& loaded = result.credentials;
    EXPECT_EQ(loaded.user(), "kuser");
    EXPECT_EQ(loaded.password(), "kpw1");
    EXPECT_EQ(result.place, PasswordPlace::Keyring);

    // A new name takes the item with it: nothing stays behind under the old one.
    const SettingsResult renamed = store.Save(*UpgradeCredentials::Make("kuser2", "kpw2"));
    ASSERT_FALSE(renamed.failure) << SettingsText(*renamed.failure);
    EXPECT_EQ(InKeyring("kuser2"), "kpw2");
    EXPECT_EQ(InKeyring("kuser"), "<none>");
}

TEST_F(KeyringSession, PasswordInTheFileMovesIntoTheKeyring) {
    std::filesystem::create_directories(dir());
    WriteFile(dir() + "/settings.conf", std::string_view("user=muser\n"));
    WriteFile(dir() + "/password", std::string_view("mpw\n"));
    const SettingsStore store(dir());
    const SettingsResult result = store.Load();
    const UpgradeCredentials& loaded = result.credentials;
    EXPECT_EQ(loaded.user(), "muser");
    EXPECT_EQ(loaded.password(), "mpw");
    EXPECT_EQ(result.place, PasswordPlace::Keyring);
    EXPECT_EQ(InKeyring("muser"), "mpw");
    EXPECT_FALSE(Exists(dir() + "/password")) << "removed once the keyring confirmed the store";
}

TEST_F(KeyringSession, CliStoresIntoTheKeyring) {
    const RunResult r = RunProcess({.argv = {CliPath(), "--set-credentials"},
                                    .env = {{"XDG_CONFIG_HOME", config.path()}},
                                    .stdinText = "cliuser\nclipw\n"},
                                   Ms(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the password in the keyring"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("clipw"), std::string::npos);
    EXPECT_FALSE(Exists(dir() + "/password"));
    EXPECT_EQ(InKeyring("cliuser"), "clipw");
}

// A run that found its password in the keyring says so, and the frame carries that password.
TEST_F(KeyringSession, CliSaysThePasswordCameFromTheKeyring) {
    const SettingsStore store(dir());
    const SettingsResult saved = store.Save(*UpgradeCredentials::Make("ruser", "rpw9"));
    ASSERT_FALSE(saved.failure) << SettingsText(*saved.failure);
    Bytes frame;
    ScriptedReader reader([&](Connection& c) { frame = c.Read(27); });
    TempDir work;
    const RunResult r =
        RunProcess({.argv = {CliPath(), "--tcp", "127.0.0.1:" + std::to_string(reader.port()),
                             work.Write("fw.bin", Pattern(100, 9))},
                    .env = {{"XDG_CONFIG_HOME", config.path()}}},
                   Ms(30000));
    reader.Join();
    EXPECT_EQ(r.exitCode, 1) << r.err;  // the stand-in closes after the frame
    EXPECT_NE(r.err.find("quillmere-cli: credentials: the user name from the settings file " +
                         dir() + "/settings.conf, the password from the keyring\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("could not be asked"), std::string::npos) << r.err;
    ASSERT_EQ(frame.size(), 27u);
    EXPECT_EQ(std::string(frame.begin() + 16, frame.begin() + 20), "rpw9");
    EXPECT_EQ((r.out + r.err).find("rpw9"), std::string::npos);
}

// A keyring answers, but the libsecret found is not one the store can use (here a stand-in
// without its calls, found first through LD_LIBRARY_PATH): the file serves, and the notice says
// why. The CLI itself still starts, since it loads libsecret only when it asks the keyring.
TEST_F(KeyringSession, CliWithoutAUsableLibsecretFallsBackToTheFile) {
    const RunResult r = RunProcess({.argv = {CliPath(), "--set-credentials"},
                                    .env = {{"XDG_CONFIG_HOME", config.path()},
                                            {"LD_LIBRARY_PATH", QUILLMERE_STAND_IN_LIBSECRET_DIR}},
                                    .stdinText = "nolib\nnlpw\n"},
                                   Ms(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string path = dir() + "/password";
    EXPECT_EQ(Text(path), "nlpw\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(r.err.find("cannot load the keyring library: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the password is kept in " + path), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("nlpw"), std::string::npos);
    EXPECT_EQ(InKeyring("nolib"), "<none>");

    // With the real library the next load moves the password into the keyring.
    const SettingsStore store(dir());
    const SettingsResult loaded = store.Load();
    EXPECT_EQ(loaded.credentials.password(), "nlpw");
    EXPECT_EQ(loaded.place, PasswordPlace::Keyring);
    EXPECT_EQ(InKeyring("nolib"), "nlpw");
    EXPECT_FALSE(Exists(path));
}

// Last in the suite: the keyring stays locked afterwards.
TEST_F(KeyringSession, LockedKeyringNeverHangsAndTheFileServes) {
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_NE(collections, nullptr);
    const gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, nullptr);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    ASSERT_GT(locked, 0);

    // The unlock prompt has no one to answer it: the store gives up within its bound.
    const SettingsStore store(dir());
    const SettingsResult saved = store.Save(*UpgradeCredentials::Make("luser", "lpw"));
    ASSERT_FALSE(saved.failure) << SettingsText(*saved.failure);
    EXPECT_EQ(saved.place, PasswordPlace::File);
    const std::string notice = saved.notice.value_or(std::string());
    EXPECT_NE(notice.find(dir() + "/password"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("lpw"), std::string::npos);
    EXPECT_EQ(Text(dir() + "/password"), "lpw\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir() + "/password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Loading keeps the file: the keyring never confirmed a store.
    const SettingsStore again(dir());
    const SettingsResult loaded = again.Load();
    EXPECT_EQ(loaded.credentials.password(), "lpw");
    EXPECT_EQ(loaded.place, PasswordPlace::File);
    EXPECT_TRUE(Exists(dir() + "/password"));
}

struct FallbackCase {
    const char* name;
    bool bareBus;         // a bus with no Secret Service on it
    const char* address;  // else this session bus address ("" for none)
    const char* reason;   // in the one notice line
};

void PrintTo(const FallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class NoKeyring : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(NoKeyring, CliFallsBackToThePrivateFileAndSaysSoOnce) {
    const FallbackCase& c = GetParam();
    TempDir config;
    TempDir busDir;
    std::unique_ptr<PrivateBus> bus;
    std::string address = c.address;
    if (c.bareBus) {
        bus = std::make_unique<PrivateBus>(busDir);
        ASSERT_FALSE(bus->address().empty());
        address = bus->address();
    }
    const RunResult r = RunProcess({.argv = {CliPath(), "--set-credentials"},
                                    .env = {{"XDG_CONFIG_HOME", config.path()},
                                            {"XDG_RUNTIME_DIR", busDir.path()},
                                            {"DBUS_SESSION_BUS_ADDRESS", address}},
                                    .stdinText = "fuser\nfpw\n"},
                                   Ms(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string path = config / "Quillmere/password";
    EXPECT_EQ(Text(path), "fpw\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t notices = 0;
    for (std::size_t at = r.err.find(path); at != std::string::npos;
         at = r.err.find(path, at + 1)) {
        ++notices;
    }
    EXPECT_EQ(notices, 1u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("fpw"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoKeyring,
    ::testing::Values(FallbackCase{"no_session_bus", false, "", "no session bus"},
                      FallbackCase{"bus_socket_missing", false,
                                   "unix:path=/nonexistent/quillmere-bus", "; the password is"},
                      FallbackCase{"no_secret_service_on_the_bus", true, "",
                                   "org.freedesktop.secrets"}),
    [](const auto& p) { return std::string(p.param.name); });

// A Secret Service that never answers, as a keyring whose unlock prompt nobody sees: it owns
// the name on the bus and drops every call made to it (in GDBus's worker thread, so no loop of
// this process has to run).
class SilentSecretService {
  public:
    explicit SilentSecretService(const std::string& address) : connection_(Connect(address)) {
        if (connection_ == nullptr) {
            return;
        }
        filter_ = g_dbus_connection_add_filter(connection_, &Drop, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* no queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;  // the primary owner
            g_variant_unref(reply);
        }
    }
    ~SilentSecretService() {
        if (connection_ != nullptr) {
            g_dbus_connection_remove_filter(connection_, filter_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    bool owned() const { return owned_; }

  private:
    static GDBusMessage* Drop(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer) {
        if (incoming == TRUE &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* connection_;
    guint filter_ = 0;
    bool owned_ = false;
};

// Each call to that keyring gives up after its 2 s bound and the file serves. The CLI must be
// done long before 10 s; a bound of 20 s, as each Load and Save would then wait, is not.
class SilentKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty());
        ASSERT_TRUE(service.owned()) << "the silent service does not own the name";
    }
    std::vector<std::pair<std::string, std::string>> Env() const {
        return {{"XDG_CONFIG_HOME", config.path()},
                {"XDG_RUNTIME_DIR", busDir.path()},
                {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    }
    std::string dir() const { return config / "Quillmere"; }

    TempDir busDir;
    PrivateBus bus{busDir};
    SilentSecretService service{bus.address()};
    TempDir config;
};

TEST_F(SilentKeyring, SaveFallsBackToTheFileWithinItsBound) {
    const RunResult r = RunProcess(
        {.argv = {CliPath(), "--set-credentials"}, .env = Env(), .stdinText = "suser\nspw1\n"},
        Ms(10000));
    ASSERT_FALSE(r.timedOut) << "still waiting on the keyring after 10 s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("no keyring answered within 2 s; the password is kept in " + dir() +
                         "/password"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Text(dir() + "/password"), "spw1\n");
    EXPECT_NE(Text(dir() + "/settings.conf").find("user=suser"), std::string::npos);
}

TEST_F(SilentKeyring, LoadFallsBackToTheFileWithinItsBound) {
    std::filesystem::create_directories(dir());
    WriteFile(dir() + "/settings.conf", std::string_view("user=luser\n"));
    WriteFile(dir() + "/password", std::string_view("lpw1\n"));
    TempDir work;
    WriteFile(work / "fw.bin", Pattern(100, 3));
    Bytes frame;
    ScriptedReader reader([&](Connection& c) {
        frame = c.Read(27);
        c.Write({0x0A, 0xFF, 0x03, 0x01, 0xF3});  // refused: the run ends there
        c.ReadUntilClosed();
    });
    SpawnOptions options{
        .argv = {CliPath(), "--tcp", "127.0.0.1:" + std::to_string(reader.port()), work / "fw.bin"},
        .env = Env()};
    const RunResult r = RunProcess(options, Ms(10000));
    reader.Join();
    ASSERT_FALSE(r.timedOut) << "still waiting on the keyring after 10 s";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_EQ(frame.size(), 27u);
    EXPECT_EQ(std::string(frame.begin() + 4, frame.begin() + 9), "luser");
    EXPECT_EQ(std::string(frame.begin() + 16, frame.begin() + 20), "lpw1");
    EXPECT_EQ(Text(dir() + "/password"), "lpw1\n") << "kept: the keyring never confirmed";
    EXPECT_EQ((r.out + r.err).find("lpw1"), std::string::npos);
}

}  // namespace
}  // namespace quill::testing
