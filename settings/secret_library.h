// libsecret, loaded the first time the keyring is asked rather than when the program starts.
//
// The window needs the keyring only once the operator opens the credentials or starts an
// upgrade, and a start-up that links libsecret pays for loading and relocating it, GIO, GObject
// and GLib before its first frame. The library stays loaded for the rest of the process (GLib's
// type system cannot be unloaded). Where it cannot be loaded, the keyring counts as absent and
// the file serves, as it does without a session bus.
//
// Only settings/ includes this header: it brings in libsecret's own.
#pragma once

#include <optional>

#include <libsecret/secret.h>

#include "settings/settings_result.h"

namespace quill {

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

// Loads the library on the first call (from any thread; the others wait for that load). Why it
// cannot be used (Kind::NoKeyringLibrary), or nothing once Calls() are all there.
const std::optional<SettingsError>& SecretLibraryProblem();

// The loaded calls; only valid once SecretLibraryProblem() is nothing.
const SecretCalls& Calls();

}  // namespace quill
