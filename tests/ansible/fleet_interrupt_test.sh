#!/usr/bin/env bash
# Ctrl-C on ansible-playbook while "Run the fleet" runs (the SIGINT a terminal sends to its
# foreground process group): nothing on the host's disk holds the password afterwards, and the
# fleet on the host ends too. The reader goes silent after its second block, so the fleet is
# still running when the signal comes.
#
# Usage: fleet_interrupt_test.sh PLAYBOOK CLI SIM
set -uo pipefail

playbook=$1
cli=$2
sim=$3

if ! command -v ansible-playbook >/dev/null; then
    echo "SKIP: ansible-playbook is not installed (scripts/setup installs ansible-core)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-ansible-int.XXXXXX")
sim_pid=
play_pid=
cli_pid=
cleanup() {
    for pid in "$play_pid" "$cli_pid" "$sim_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

password='Zt4%kQ'
mkdir -p "$work/config" "$work/ansible-home"
head -c 20000 /dev/urandom >"$work/firmware.bin"

: >"$work/sim.out"  # there before the loop reads it: the background job makes it late
"$sim" --tcp 0 --sessions 0 --password "$password" --fault silent-after-block=2 \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$work/sim.err" >&2; echo "FAIL: no listening line" >&2; exit 1; }

echo "127.0.0.1:$port  door-1" >"$work/site-a.fleet"
cat >"$work/inventory.yml" <<INVENTORY
quillmere_sites:
  hosts:
    site-a:
      quillmere_fleet: $work/site-a.fleet
      quillmere_workdir: $work/hosts/site-a
  vars:
    ansible_connection: local
    ansible_python_interpreter: $(command -v python3)
INVENTORY
cat >"$work/vars.yml" <<VARS
quillmere_install: false
quillmere_cli: $cli
quillmere_firmware: $work/firmware.bin
quillmere_report_dir: $work/report
quillmere_user: admin
quillmere_password: "$password"
quillmere_environment:
  XDG_CONFIG_HOME: $work/config
VARS

echo "[defaults]" >"$work/ansible.cfg"
export ANSIBLE_CONFIG=$work/ansible.cfg
export ANSIBLE_HOME=$work/ansible-home
export ANSIBLE_LOCAL_TEMP=$work/ansible-home/tmp
export ANSIBLE_REMOTE_TEMP=$work/ansible-home/remote-tmp
export ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0

# A process group of its own, as a terminal's foreground job is.
(cd "$work" && exec setsid ansible-playbook -i inventory.yml -e @vars.yml "$playbook") \
    >"$work/play.log" 2>&1 &
play_pid=$!

# The fleet has started once a process runs the CLI on this site's fleet file.
fleet_arg="$work/hosts/site-a/fleet.txt"
for _ in $(seq 600); do
    for proc in /proc/[0-9]*; do
        if [ "$(tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | head -1)" = "$cli" ] &&
            tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qxF -- "$fleet_arg"; then
            cli_pid=${proc#/proc/}
            break 2
        fi
    done
    kill -0 "$play_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$cli_pid" ]; then
    cat "$work/play.log" >&2
    echo "FAIL: the fleet never started" >&2
    exit 1
fi

# Ctrl-C: SIGINT to the whole foreground group.
kill -INT -- "-$play_pid"
for _ in $(seq 600); do
    kill -0 "$play_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$play_pid" 2>/dev/null; then
    fail "ansible-playbook still runs 60 s after Ctrl-C"
else
    wait "$play_pid"
    echo "ansible-playbook ended with status $? after Ctrl-C"
    play_pid=
fi
for _ in $(seq 300); do
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$cli_pid" 2>/dev/null; then
    fail "the fleet on the host still runs 30 s after Ctrl-C"
else
    cli_pid=
fi

# Nothing on the host's disk holds the password: no file in the working folder, none in
# Ansible's temporary folders. Only the test's own variables file (the control machine's
# vault) holds it.
left=$(grep -rlF -- "$password" "$work" 2>/dev/null | grep -vxF "$work/vars.yml")
[ -z "$left" ] || fail "the password is left on disk in: $left"
[ -e "$work/hosts/site-a/password" ] && fail "the password file was left behind"
grep -qF -- "$password" "$work/play.log" && fail "the password is in the playbook's output"
grep -q 'TASK \[Run the fleet\]' "$work/play.log" || fail "the play never reached Run the fleet"

if [ "$failures" -ne 0 ]; then
    echo "----- playbook" >&2
    cat "$work/play.log" >&2
    echo "----- simulator" >&2
    cat "$work/sim.out" "$work/sim.err" >&2
    exit 1
fi
echo "ok: Ctrl-C during the fleet left no password on the host"
