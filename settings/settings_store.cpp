#include "settings/settings_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <libsecret/secret.h>

#include "link/unique_fd.h"

// Files in the settings folder (mode 0700):
//   settings.conf  lines of key=value; "user=NAME" is the upgrade user name. Blank lines and
//                  lines starting with '#' are ignored, and so are unknown keys; the last "user="
//                  line wins. The value is taken exactly as written (no trimming).
//   password       the upgrade password followed by one newline, mode 0600; only while no
//                  keyring answers (it is moved into the keyring as soon as one does).
// Both are written whole to a temporary name in the same folder and renamed over the old file,
// so a reader sees either the old or the new content, never a part.

namespace quill {
namespace {

constexpr const char* kSettingsFile = "settings.conf";
constexpr const char* kPasswordFile = "password";
constexpr std::size_t kMaxFileBytes = 4096;  // anything longer is not ours: ignore it

std::string ErrorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The whole content of a small regular file, or nothing when it is missing, not a regular
// file, unreadable or over kMaxFileBytes.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxFileBytes) {
            return std::nullopt;
        }
    }
    return content;
}

// Creates `dir` and any missing parents; the folders it creates get mode 0700. An existing
// folder keeps its mode.
bool MakeFolders(const std::string& dir, std::string* why) {
    std::string partial;
    std::size_t pos = 0;
    while (pos <= dir.size()) {
        const std::size_t next = dir.find('/', pos);
        partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
        pos = next == std::string::npos ? dir.size() + 1 : next + 1;
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = ErrorText("cannot create the settings folder " + partial, errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the settings folder " + dir + " is not a folder";
        return false;
    }
    return true;
}

// Writes `content` to a new file beside `finalPath` (created exclusively with mode 0600) and
// syncs it. Returns the temporary name, or "" after removing whatever it created.
std::string WriteTemporary(const std::string& finalPath, const std::string& content,
                           std::string* why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            finalPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        UniqueFd fd(
            ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            *why = ErrorText("cannot create " + temp, errno);
            return {};
        }
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                *why = ErrorText("cannot write " + temp, n < 0 ? errno : EIO);
                fd.reset();
                ::unlink(temp.c_str());
                return {};
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
            *why = ErrorText("cannot write " + temp, errno);
            fd.reset();
            ::unlink(temp.c_str());
            return {};
        }
        if (::close(fd.release()) != 0) {
            *why = ErrorText("cannot write " + temp, errno);
            ::unlink(temp.c_str());
            return {};
        }
        return temp;
    }
    *why = "cannot find a free temporary name beside " + finalPath;
    return {};
}

void SyncFolder(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

std::optional<std::string> StoredUser(const std::string& dir) {
    const auto content = ReadSmallFile(dir + "/" + kSettingsFile);
    if (!content) {
        return std::nullopt;
    }
    std::optional<std::string> user;
    std::size_t pos = 0;
    while (pos < content->size()) {
        std::size_t end = content->find('\n', pos);
        if (end == std::string::npos) {
            end = content->size();
        }
        const std::string_view line(content->data() + pos, end - pos);
        pos = end + 1;
        if (line.substr(0, 5) == "user=") {
            user = std::string(line.substr(5));
        }
    }
    return user;
}

std::optional<std::string> StoredPassword(const std::string& dir) {
    auto content = ReadSmallFile(dir + "/" + kPasswordFile);
    if (!content) {
        return std::nullopt;
    }
    if (!content->empty() && content->back() == '\n') {
        content->pop_back();
    }
    // A second line means the file is not one we wrote; CheckPassword refuses it anyway
    // because a newline is not printable.
    return content;
}

// --- the Secret Service ------------------------------------------------------------------------
//
// Every call runs asynchronously on a main context of its own, pushed as this thread's default
// for the length of the call, and is waited for at most kKeyringTimeoutMs; then it is cancelled
// and the caller treats the keyring as absent. The window's own event loop is not entered, so
// nothing of the operator's is handled while the keyring is asked.
//
// libsecret (and with it GIO and GObject) is loaded the first time the keyring is asked, not
// when the program starts: the window needs it only once the operator opens the credentials or
// starts an upgrade, and a start-up that links it pays for loading and relocating the four
// libraries before its first frame. The library stays loaded for the rest of the process (GLib's
// type system cannot be unloaded). Where it cannot be loaded, the keyring counts as absent and the
// file serves, as it does without a session bus.

constexpr const char* kApplication = "quillmere";
constexpr const char* kSecretLibrary = "libsecret-1.so.0";

// The calls the store makes, resolved from libsecret and the GLib libraries it brings in. The
// types come from the headers, so a call through these pointers is checked as a direct one is.
struct SecretCalls {
    decltype(&secret_password_lookup) passwordLookup = nullptr;
    decltype(&secret_password_lookup_finish) passwordLookupFinish = nullptr;
    decltype(&secret_password_store) passwordStore = nullptr;
    decltype(&secret_password_store_finish) passwordStoreFinish = nullptr;
    decltype(&secret_password_clear) passwordClear = nullptr;
    decltype(&secret_password_clear_finish) passwordClearFinish = nullptr;
    decltype(&secret_password_free) passwordFree = nullptr;
    decltype(&g_object_ref) objectRef = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    decltype(&g_main_context_new) contextNew = nullptr;
    decltype(&g_main_context_iteration) contextIteration = nullptr;
    decltype(&g_main_context_push_thread_default) contextPush = nullptr;
    decltype(&g_main_context_pop_thread_default) contextPop = nullptr;
    decltype(&g_timeout_source_new) timeoutSourceNew = nullptr;
    decltype(&g_source_set_callback) sourceSetCallback = nullptr;
    decltype(&g_source_attach) sourceAttach = nullptr;
    decltype(&g_source_destroy) sourceDestroy = nullptr;
    decltype(&g_source_unref) sourceUnref = nullptr;
};

struct SecretLibrary {
    SecretCalls calls;
    std::string error;  // why it could not be loaded; "" when `calls` are all there
};

// The reason a load failed: the loader's own words, else `fallback`.
std::string LoadFailure(const std::string& fallback) {
    const char* why = ::dlerror();
    return "cannot load the keyring library: " + (why != nullptr ? std::string(why) : fallback);
}

template <class Function>
bool Resolve(void* library, const char* name, Function& function, std::string& error) {
    void* symbol = ::dlsym(library, name);  // searches libsecret and the libraries it needs
    if (symbol == nullptr) {
        error = LoadFailure(std::string(name) + " is missing");
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

SecretLibrary LoadSecretLibrary() {
    SecretLibrary loaded;
    void* library = ::dlopen(kSecretLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        loaded.error = LoadFailure(kSecretLibrary);
        return loaded;
    }
    SecretCalls& c = loaded.calls;
    std::string& e = loaded.error;
    const bool complete =
        Resolve(library, "secret_password_lookup", c.passwordLookup, e) &&
        Resolve(library, "secret_password_lookup_finish", c.passwordLookupFinish, e) &&
        Resolve(library, "secret_password_store", c.passwordStore, e) &&
        Resolve(library, "secret_password_store_finish", c.passwordStoreFinish, e) &&
        Resolve(library, "secret_password_clear", c.passwordClear, e) &&
        Resolve(library, "secret_password_clear_finish", c.passwordClearFinish, e) &&
        Resolve(library, "secret_password_free", c.passwordFree, e) &&
        Resolve(library, "g_object_ref", c.objectRef, e) &&
        Resolve(library, "g_object_unref", c.objectUnref, e) &&
        Resolve(library, "g_cancellable_new", c.cancellableNew, e) &&
        Resolve(library, "g_cancellable_cancel", c.cancellableCancel, e) &&
        Resolve(library, "g_error_free", c.errorFree, e) &&
        Resolve(library, "g_main_context_new", c.contextNew, e) &&
        Resolve(library, "g_main_context_iteration", c.contextIteration, e) &&
        Resolve(library, "g_main_context_push_thread_default", c.contextPush, e) &&
        Resolve(library, "g_main_context_pop_thread_default", c.contextPop, e) &&
        Resolve(library, "g_timeout_source_new", c.timeoutSourceNew, e) &&
        Resolve(library, "g_source_set_callback", c.sourceSetCallback, e) &&
        Resolve(library, "g_source_attach", c.sourceAttach, e) &&
        Resolve(library, "g_source_destroy", c.sourceDestroy, e) &&
        Resolve(library, "g_source_unref", c.sourceUnref, e);
    if (!complete) {
        // Not the library this was built against; nothing of it has run, so it can go again.
        ::dlclose(library);
        c = SecretCalls{};
    }
    return loaded;
}

// The library, loaded on the first call (from any thread; the others wait for that load).
const SecretLibrary& Secret() {
    static const SecretLibrary library = LoadSecretLibrary();
    return library;
}

// The loaded calls; only valid once Secret().error is empty.
const SecretCalls& Calls() {
    return Secret().calls;
}

enum class KeyringAnswer {
    Ok,         // done (a lookup found the password)
    NotFound,   // a lookup found nothing
    NoService,  // no keyring answered, or it refused; `error` says why
};

struct KeyringResult {
    KeyringAnswer answer = KeyringAnswer::NoService;
    std::string value;  // the password a lookup found
    std::string error;
};

const SecretSchema* PasswordSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quillmere.UpgradePassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "application";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "user";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// A session bus is there to ask: named in the environment, or the user's bus socket. Without
// one, nothing is asked at all (D-Bus would otherwise try to launch a bus of its own).
bool SessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return false;
    }
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Why the keyring cannot be asked at all, "" when it can. The bus is looked at first: without
// one, libsecret is not even loaded.
std::string KeyringUnreachable() {
    if (!SessionBusConfigured()) {
        return "no session bus";
    }
    return Secret().error;
}

struct Pending {
    bool done = false;
    GAsyncResult* result = nullptr;
};

void OnKeyringDone(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->result = static_cast<GAsyncResult*>(Calls().objectRef(result));
    pending->done = true;
}

gboolean OnKeyringTimeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

GMainContext* KeyringContext() {
    static GMainContext* const context = Calls().contextNew();  // lives as long as the process
    return context;
}

// Iterates the keyring context until `pending` is done or `ms` have passed.
void Await(const Pending& pending, int ms) {
    bool timedOut = false;
    GSource* timer = Calls().timeoutSourceNew(static_cast<guint>(ms));
    Calls().sourceSetCallback(timer, &OnKeyringTimeout, &timedOut, nullptr);
    Calls().sourceAttach(timer, KeyringContext());
    while (!pending.done && !timedOut) {
        Calls().contextIteration(KeyringContext(), TRUE);
    }
    Calls().sourceDestroy(timer);
    Calls().sourceUnref(timer);
}

// Starts one call with `start(cancellable, callback, data)` and waits for its result, at most
// kKeyringTimeoutMs. nullptr when it did not come; the caller owns the result.
template <class Start>
GAsyncResult* RunBounded(Start start) {
    Calls().contextPush(KeyringContext());
    auto* pending = new Pending;
    GCancellable* cancel = Calls().cancellableNew();
    start(cancel, &OnKeyringDone, pending);
    Await(*pending, kKeyringTimeoutMs);
    const bool answered = pending->done;
    if (!answered) {
        Calls().cancellableCancel(cancel);
        Await(*pending, 200);  // a cancelled call reports at once; this only bounds it
    }
    Calls().objectUnref(cancel);
    Calls().contextPop(KeyringContext());
    if (!pending->done) {
        // The call may still report later, into this record: it is left to it.
        return nullptr;
    }
    if (!answered) {
        // What a cancelled call reports is the cancel, not an answer: the keyring said nothing.
        Calls().objectUnref(pending->result);
        delete pending;
        return nullptr;
    }
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
}

KeyringResult NoAnswer() {
    return {KeyringAnswer::NoService,
            {},
            "no keyring answered within " + std::to_string(kKeyringTimeoutMs / 1000) + " s"};
}

KeyringResult Failed(GError* error) {
    KeyringResult result{KeyringAnswer::NoService, {}, error->message};
    Calls().errorFree(error);
    return result;
}

KeyringResult KeyringLookup(const std::string& user) {
    if (std::string why = KeyringUnreachable(); !why.empty()) {
        return {KeyringAnswer::NoService, {}, std::move(why)};
    }
    GAsyncResult* done = RunBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        Calls().passwordLookup(PasswordSchema(), c, cb, d, "application", kApplication, "user",
                               user.c_str(), nullptr);
    });
    if (done == nullptr) {
        return NoAnswer();
    }
    GError* error = nullptr;
    gchar* found = Calls().passwordLookupFinish(done, &error);
    Calls().objectUnref(done);
    if (error != nullptr) {
        return Failed(error);
    }
    if (found == nullptr) {
        return {KeyringAnswer::NotFound, {}, {}};
    }
    KeyringResult result{KeyringAnswer::Ok, found, {}};
    Calls().passwordFree(found);  // wipes the copy libsecret made
    return result;
}

KeyringResult KeyringStore(const std::string& user, const std::string& password) {
    if (std::string why = KeyringUnreachable(); !why.empty()) {
        return {KeyringAnswer::NoService, {}, std::move(why)};
    }
    const std::string label = "Quillmere upgrade password for " + user;
    GAsyncResult* done = RunBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        Calls().passwordStore(PasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              password.c_str(), c, cb, d, "application", kApplication, "user",
                              user.c_str(), nullptr);
    });
    if (done == nullptr) {
        return NoAnswer();
    }
    GError* error = nullptr;
    const gboolean stored = Calls().passwordStoreFinish(done, &error);
    Calls().objectUnref(done);
    if (error != nullptr) {
        return Failed(error);
    }
    if (stored == FALSE) {
        return {KeyringAnswer::NoService, {}, "the keyring did not store the password"};
    }
    return {KeyringAnswer::Ok, {}, {}};
}

void KeyringClear(const std::string& user) {
    if (!KeyringUnreachable().empty()) {
        return;
    }
    GAsyncResult* done = RunBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        Calls().passwordClear(PasswordSchema(), c, cb, d, "application", kApplication, "user",
                              user.c_str(), nullptr);
    });
    if (done != nullptr) {
        GError* error = nullptr;
        Calls().passwordClearFinish(done, &error);
        if (error != nullptr) {
            Calls().errorFree(error);
        }
        Calls().objectUnref(done);
    }
}

// Writes the user name file alone (temporary file, then rename).
bool SaveUserFile(const std::string& dir, const std::string& user, std::string& reason) {
    const std::string settingsPath = dir + "/" + kSettingsFile;
    const std::string temp =
        WriteTemporary(settingsPath, "# Quillmere settings\nuser=" + user + "\n", &reason);
    if (temp.empty()) {
        return false;
    }
    if (::rename(temp.c_str(), settingsPath.c_str()) != 0) {
        reason = ErrorText("cannot replace " + settingsPath, errno);
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolder(dir);
    return true;
}

}  // namespace

SettingsStore::SettingsStore(std::string configDir)
    : configDir_(configDir.empty() ? DefaultConfigDir() : std::move(configDir)) {}

std::string SettingsStore::DefaultConfigDir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/Quillmere";
    }
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            base = pw->pw_dir;
        }
    }
    if (base.empty()) {
        base = "/tmp";  // no home at all: a folder that exists, never the working directory
    }
    return base + "/.config/Quillmere";
}

std::string SettingsStore::LoadUserName() const {
    if (auto stored = StoredUser(configDir_);
        stored && UpgradeCredentials::CheckUserName(*stored).empty()) {
        userStored_ = true;
        return std::move(*stored);
    }
    userStored_ = false;
    return std::string(kDefaultUserName);
}

UpgradeCredentials SettingsStore::Load() const {
    const UpgradeCredentials defaults;
    const std::string user = LoadUserName();
    std::string password = defaults.password();
    place_ = PasswordPlace::None;
    notice_.clear();
    keyringProblem_.clear();
    const std::string passwordPath = configDir_ + "/" + kPasswordFile;
    auto inFile = StoredPassword(configDir_);
    if (inFile && !UpgradeCredentials::CheckPassword(*inFile).empty()) {
        inFile.reset();
    }
    if (inFile) {
        // The file is only written while no keyring answers, so it is newer than anything the
        // keyring holds: it moves there, and goes once the keyring has confirmed the store.
        password = *inFile;
        place_ = PasswordPlace::File;
        if (const KeyringResult moved = KeyringStore(user, *inFile);
            moved.answer == KeyringAnswer::Ok) {
            ::unlink(passwordPath.c_str());
            SyncFolder(configDir_);
            place_ = PasswordPlace::Keyring;
        } else {
            notice_ = moved.error + "; the password is kept in " + passwordPath;
            keyringProblem_ = moved.error;
        }
    } else if (const KeyringResult found = KeyringLookup(user);
               found.answer == KeyringAnswer::Ok &&
               UpgradeCredentials::CheckPassword(found.value).empty()) {
        password = found.value;
        place_ = PasswordPlace::Keyring;
    } else if (found.answer == KeyringAnswer::NoService) {
        keyringProblem_ = found.error;
    }
    // Both values passed their checks, so Make cannot refuse them.
    return UpgradeCredentials::Make(user, password).value_or(defaults);
}

bool SettingsStore::Save(const UpgradeCredentials& credentials, std::string* why) const {
    std::string scratch;
    std::string& reason = why != nullptr ? *why : scratch;
    // An UpgradeCredentials is valid by construction; check again so that nothing a caller
    // could have bypassed ever reaches the files.
    if (const auto bad =
            UpgradeCredentials::Make(credentials.user(), credentials.password(), &reason);
        !bad) {
        return false;
    }
    if (!MakeFolders(configDir_, &reason)) {
        return false;
    }
    notice_.clear();
    const std::string previousUser = LoadUserName();
    // What the keyring holds for this name now, to put back if the name cannot be written.
    const KeyringResult before = KeyringLookup(credentials.user());
    const KeyringResult kept = before.answer == KeyringAnswer::NoService
                                   ? before
                                   : KeyringStore(credentials.user(), credentials.password());
    if (kept.answer == KeyringAnswer::Ok) {
        if (!SaveUserFile(configDir_, credentials.user(), reason)) {
            // The new password must not stay behind the old name.
            if (before.answer == KeyringAnswer::Ok) {
                KeyringStore(credentials.user(), before.value);
            } else {
                KeyringClear(credentials.user());
            }
            return false;
        }
        ::unlink((configDir_ + "/" + kPasswordFile).c_str());  // no copy in clear text
        SyncFolder(configDir_);
        if (previousUser != credentials.user()) {
            KeyringClear(previousUser);
        }
        place_ = PasswordPlace::Keyring;
        return true;
    }
    notice_ = kept.error + "; the password is kept in " + configDir_ + "/" + kPasswordFile +
              " (readable by you only)";
    place_ = PasswordPlace::File;
    const std::string settingsPath = configDir_ + "/" + kSettingsFile;
    const std::string passwordPath = configDir_ + "/" + kPasswordFile;

    const std::string settingsTemp = WriteTemporary(
        settingsPath, "# Quillmere settings\nuser=" + credentials.user() + "\n", &reason);
    if (settingsTemp.empty()) {
        return false;
    }
    const std::string passwordTemp =
        WriteTemporary(passwordPath, credentials.password() + "\n", &reason);
    if (passwordTemp.empty()) {
        ::unlink(settingsTemp.c_str());
        return false;
    }
    // Both files are complete on disk before either replaces the old one. The old password
    // stays reachable under a second name until the user name is in place too, so a failure
    // between the two renames can put it back: the pair is always the old one or the new one.
    const std::string backup = passwordPath + ".old." + std::to_string(::getpid());
    ::unlink(backup.c_str());
    const bool hadPassword = ::link(passwordPath.c_str(), backup.c_str()) == 0;
    auto discard = [&] {
        ::unlink(passwordTemp.c_str());
        ::unlink(settingsTemp.c_str());
        if (hadPassword) {
            ::unlink(backup.c_str());
        }
    };
    if (::rename(passwordTemp.c_str(), passwordPath.c_str()) != 0) {
        reason = ErrorText("cannot replace " + passwordPath, errno);
        discard();
        return false;
    }
    if (::rename(settingsTemp.c_str(), settingsPath.c_str()) != 0) {
        reason = ErrorText("cannot replace " + settingsPath, errno);
        if (hadPassword) {
            ::rename(backup.c_str(), passwordPath.c_str());
        } else {
            ::unlink(passwordPath.c_str());
        }
        discard();
        return false;
    }
    if (hadPassword) {
        ::unlink(backup.c_str());
    }
    SyncFolder(configDir_);
    return true;
}

}  // namespace quill
