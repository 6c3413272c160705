#!/usr/bin/env bash
# Whole upgrades from the window on Wayland: a headless Weston of its own (its own runtime folder
# and socket), the window tests that press Upgrade against the simulator on 127.0.0.1 and on a pty
# run there natively (QT_QPA_PLATFORM=wayland). Skipped (77) only when Weston cannot start.
#
#   wayland_upgrade.sh APP_TESTS QT_VERSION
set -uo pipefail
app_tests=$1
qt_version=$2
runtime=$(mktemp -d /tmp/quillmere-wayland-XXXXXX)
chmod 700 "$runtime"
weston_pid=
cleanup() {
    if [ -n "$weston_pid" ]; then
        kill "$weston_pid" 2>/dev/null
        wait "$weston_pid" 2>/dev/null
    fi
    rm -rf "$runtime"
}
trap cleanup EXIT

if ! command -v weston >/dev/null; then
    echo "weston is not installed: skipped"
    exit 77
fi
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket=quillmere-test \
    --idle-time=0 --log="$runtime/weston.log" &
weston_pid=$!
# Weston prints no readiness line; it is ready once its socket exists (bounded: 10 s).
for _ in $(seq 100); do
    [ -S "$runtime/quillmere-test" ] && break
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -S "$runtime/quillmere-test" ]; then
    echo "weston did not start: skipped"
    cat "$runtime/weston.log" 2>/dev/null | tail -5
    exit 77
fi

# The test program points XDG_RUNTIME_DIR at a folder of its own, so the socket is named by its
# full path. A headless Weston has no seat, and Qt 6.4's Wayland text-input context dereferences
# the missing keyboard on the tests' key events; there the compose input context (what a desktop
# without an input method uses) stands in for it. Qt 6.8 runs these tests with its own input
# context, so the stand-in is kept only for Qt before 6.8 (6.5 to 6.7 were not tried).
im=()
if [ "$(printf '%s\n' "$qt_version" 6.8 | sort -V | head -n 1)" != 6.8 ]; then
    im=(QT_IM_MODULE=compose)
fi
echo "Qt $qt_version: ${im[*]:-its own input context}"
# In a sanitized build the leak check stays off here: Qt unloads the Wayland plugins (the shell
# integration of each dialog's window among them) before LeakSanitizer looks, so what they keep
# is reported from an unknown module that no suppression can name. The same tests run with the
# leak check in app_tests on the offscreen platform.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
fi
env "${im[@]}" QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY="$runtime/quillmere-test" ${QUILLMERE_WRAP:-} \
    "$app_tests" --gtest_filter='WholeUpgradeTest.*:OperatorInputTest.TypedAddressAndPortReachThatReader'
