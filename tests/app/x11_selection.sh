#!/usr/bin/env bash
# The window tests that need a window system with a selection (the middle button pastes it): an
# Xvfb display of its own, and app_tests on it through Qt's xcb platform. The offscreen platform
# of the other window tests has no selection, so there these tests skip themselves; here one that
# finds no selection fails. Skipped (77) only when Xvfb is not installed or cannot start.
#
#   x11_selection.sh APP_TESTS
set -uo pipefail
app_tests=$1
work=$(mktemp -d /tmp/quillmere-x11-XXXXXX)
chmod 700 "$work"
xvfb_pid=
cleanup() {
    # Only the process this script started, by its id.
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if ! command -v Xvfb >/dev/null; then
    echo "Xvfb is not installed: skipped"
    exit 77
fi
# shellcheck source=xvfb.sh
. "$(dirname "$0")/xvfb.sh"
start_xvfb "$work" || exit 77

# No session bus: Qt on X11 asks it for accessibility and the desktop's settings, and without an
# address libdbus would start one for the display (X11 autolaunch), a process nobody ends.
unset WAYLAND_DISPLAY
env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    QUILLMERE_SELECTION_EXPECTED=1 \
    "$app_tests" --gtest_filter='OperatorInputTest.MiddleClickPastesTheSelection'
