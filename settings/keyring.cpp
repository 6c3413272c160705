#include "settings/keyring.h"

#include <sys/stat.h>

#include <cstdlib>

#include "settings/secret_library.h"

namespace quill {
namespace {

constexpr const char* kApplication = "quillmere";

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

// Why the keyring cannot be asked at all. The bus is looked at first: without one, libsecret
// is not even loaded.
std::optional<SettingsError> KeyringUnreachable() {
    if (!SessionBusConfigured()) {
        return SettingsError{SettingsError::Kind::NoSessionBus};
    }
    return SecretLibraryProblem();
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

SettingsError Refused(GError* error) {
    SettingsError refused{SettingsError::Kind::KeyringRefused, error->message};
    Calls().errorFree(error);
    return refused;
}

}  // namespace

KeyringLookupResult KeyringLookup(const std::string& user) {
    if (auto problem = KeyringUnreachable()) {
        return {std::nullopt, std::move(problem)};
    }
    GAsyncResult* done = RunBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        Calls().passwordLookup(PasswordSchema(), c, cb, d, "application", kApplication, "user",
                               user.c_str(), nullptr);
    });
    if (done == nullptr) {
        return {std::nullopt, SettingsError{SettingsError::Kind::KeyringSilent}};
    }
    GError* error = nullptr;
    gchar* found = Calls().passwordLookupFinish(done, &error);
    Calls().objectUnref(done);
    if (error != nullptr) {
        return {std::nullopt, Refused(error)};
    }
    if (found == nullptr) {
        return {};
    }
    KeyringLookupResult result{std::string(found), std::nullopt};
    Calls().passwordFree(found);  // wipes the copy libsecret made
    return result;
}

std::optional<SettingsError> KeyringStore(const std::string& user, const std::string& password) {
    if (auto problem = KeyringUnreachable()) {
        return problem;
    }
    const std::string label = "Quillmere upgrade password for " + user;
    GAsyncResult* done = RunBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        Calls().passwordStore(PasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              password.c_str(), c, cb, d, "application", kApplication, "user",
                              user.c_str(), nullptr);
    });
    if (done == nullptr) {
        return SettingsError{SettingsError::Kind::KeyringSilent};
    }
    GError* error = nullptr;
    const gboolean stored = Calls().passwordStoreFinish(done, &error);
    Calls().objectUnref(done);
    if (error != nullptr) {
        return Refused(error);
    }
    if (stored == FALSE) {
        return SettingsError{SettingsError::Kind::KeyringDidNotStore};
    }
    return std::nullopt;
}

void KeyringClear(const std::string& user) {
    if (KeyringUnreachable()) {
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

}  // namespace quill
