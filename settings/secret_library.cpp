/*
 * Loads libsecret at run time and resolves every call the keyring code makes into one SecretCalls
 * table. Secret() performs the load once, through a function-local static, and keeps either the
 * complete table or the reason it failed. SecretLibraryProblem and Calls both read that single
 * record, so a caller checks the first before using the second.
 */
#include "settings/secret_library.h"

#include <dlfcn.h>

#include <string>

namespace quill {
namespace {

// The versioned name is the one the runtime library itself provides; the unversioned name is only
// a development link.
constexpr const char* kSecretLibrary = "libsecret-1.so.0";

struct SecretLibrary {
    SecretCalls calls;
    std::optional<SettingsError> problem;  // why it could not be loaded
};

// The reason a load failed: the loader's own words, else `fallback`.
SettingsError LoadFailure(const std::string& fallback) {
    // dlerror returns the text of the latest loader failure and clears it, so it is read once,
    // right after the failed call.
    const char* why = ::dlerror();
    return {SettingsError::Kind::NoKeyringLibrary, why != nullptr ? std::string(why) : fallback};
}

template <class Function>
bool Resolve(void* library, const char* name, Function& function,
             std::optional<SettingsError>& problem) {
    void* symbol = ::dlsym(library, name);  // searches libsecret and the libraries it needs
    if (symbol == nullptr) {
        problem = LoadFailure(std::string(name) + " is missing");
        return false;
    }
    // Function is deduced from the SecretCalls member, so the symbol takes the type declared in
    // libsecret's headers.
    function = reinterpret_cast<Function>(symbol);
    return true;
}

SecretLibrary LoadSecretLibrary() {
    SecretLibrary loaded;
    // RTLD_NOW resolves all of the library's symbols at load, so a missing dependency fails here
    // rather than at a later call; RTLD_LOCAL keeps those symbols out of the global namespace.
    void* library = ::dlopen(kSecretLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        loaded.problem = LoadFailure(kSecretLibrary);
        return loaded;
    }
    SecretCalls& c = loaded.calls;
    std::optional<SettingsError>& e = loaded.problem;
    // && stops at the first missing name, so problem names that one symbol and the members after
    // it stay null.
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
        // Clearing the table leaves no pointer into the closed library.
        c = SecretCalls{};
    }
    return loaded;
}

const SecretLibrary& Secret() {
    // A function-local static is initialised exactly once; other threads calling at the same time
    // wait for that initialisation.
    static const SecretLibrary library = LoadSecretLibrary();
    return library;
}

}  // namespace

const std::optional<SettingsError>& SecretLibraryProblem() {
    return Secret().problem;
}

const SecretCalls& Calls() {
    return Secret().calls;
}

}  // namespace quill
