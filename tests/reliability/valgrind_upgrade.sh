#!/bin/sh
# One whole CLI upgrade against the simulator under valgrind memcheck: any memory error or leak
# fails. Usage: valgrind_upgrade.sh VALGRIND SIM CLI
set -eu
valgrind=$1 sim=$2 cli=$3
work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
head -c 5000 /dev/urandom > "$work/fw.bin"
: > "$work/sim.out"  # there before the loop reads it: the background job makes it late
"$sim" --tcp 0 --save "$work/got.bin" > "$work/sim.out" &
sim_pid=$!
port=
tries=0
while [ -z "$port" ] && [ "$tries" -lt 100 ]; do  # at most 10 s for the readiness line
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
    [ -n "$port" ] || sleep 0.1
    tries=$((tries + 1))
done
[ -n "$port" ] || { echo "the simulator did not become ready" >&2; exit 1; }
XDG_CONFIG_HOME="$work/config" "$valgrind" --quiet --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect "$cli" --tcp "127.0.0.1:$port" "$work/fw.bin" \
    > "$work/cli.out"
grep -qx 'Upgrade successful, please wait for Reader restart...' "$work/cli.out"
wait "$sim_pid"
sim_pid=
cmp "$work/fw.bin" "$work/got.bin"
