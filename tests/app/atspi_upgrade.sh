#!/usr/bin/env bash
# The window driven only through the accessibility bus, as a screen reader drives it: a session
# bus of its own (dbus-run-session), the AT-SPI bus launched on it with a screen reader said to be
# present, an Xvfb display of its own, and atspi_upgrade.py, which starts the window and the
# simulator (on 127.0.0.1, port 0) and talks to the window over AT-SPI alone. Skipped (77) when a
# piece is not installed (at-spi2-core, python3-pyatspi, xvfb, dbus-daemon).
#
#   atspi_upgrade.sh WINDOW SIMULATOR
set -uo pipefail
window=$1
sim=$2
here=$(cd "$(dirname "$0")" && pwd)
launcher=/usr/libexec/at-spi-bus-launcher

for tool in Xvfb dbus-run-session gdbus; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed: skipped"
        exit 77
    fi
done
if [ ! -x "$launcher" ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "at-spi2-core or python3-pyatspi is not installed: skipped"
    exit 77
fi

# The rest runs on a private session bus that ends with this script. It activates no services
# (no keyring, no desktop's daemons): the AT-SPI bus is started below, by its id.
if [ -z "${QUILLMERE_ATSPI_WORK:-}" ]; then
    work=$(mktemp -d /tmp/quillmere-atspi-XXXXXX)
    chmod 700 "$work"
    mkdir -m 700 "$work/run" "$work/config" "$work/home"
    cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config HOME=$work/home
    QUILLMERE_ATSPI_WORK=$work dbus-run-session --config-file="$work/session.conf" -- "$0" "$@"
    status=$?
    rm -rf "$work"
    exit $status
fi

work=$QUILLMERE_ATSPI_WORK
xvfb_pid=
launcher_pid=
cleanup() {
    # Only the processes this script started, by their ids.
    for pid in $launcher_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}
trap cleanup EXIT

# shellcheck source=xvfb.sh
. "$here/xvfb.sh"
start_xvfb "$work" || exit 77

# The accessibility bus, with the screen-reader flag an assistive client sets; ready once it owns
# org.a11y.Bus on the session bus (bounded: 10 s).
"$launcher" --launch-immediately --a11y=1 --screen-reader=1 &
launcher_pid=$!
ready=
for _ in $(seq 200); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null | grep -q true; then
        ready=1
        break
    fi
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$ready" ]; then
    echo "the accessibility bus did not start"
    exit 1
fi

export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_LINUX_ACCESSIBILITY_ALWAYS_ON
/usr/bin/python3 "$here/atspi_upgrade.py" "$window" "$sim" "$work"
