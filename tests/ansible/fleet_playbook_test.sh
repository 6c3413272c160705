#!/usr/bin/env bash
# Runs examples/ansible/fleet-upgrade.yml against localhost twice, as two sites:
#   site-a: readers 1 to 3 in two waves; site-b: readers 4 and 5, of which reader 5 refuses.
# The first run upgrades readers 1 to 4 (each simulator reader's saved image must equal the
# firmware), fails site-b for reader 5, fetches both journals and writes one report. The second
# run, with the same image, skips readers 1 to 4 (no new session reaches them) and tries reader
# 5 again. The password never shows in the playbook's output and leaves no file behind.
#
# Usage: fleet_playbook_test.sh PLAYBOOK CLI SIM
set -uo pipefail

playbook=$1
cli=$2
sim=$3

if ! command -v ansible-playbook >/dev/null; then
    echo "SKIP: ansible-playbook is not installed (scripts/setup installs ansible-core)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-ansible.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

password='Qx7#zP'
mkdir -p "$work/saved" "$work/config" "$work/ansible-home"
head -c 5000 /dev/urandom >"$work/firmware.bin"

# Five readers in one process; its standard output goes to a file that the test reads.
: >"$work/sim.out"  # there before the loop reads it: the background job makes it late
"$sim" --tcp 0 --readers 5 --sessions 0 --password "$password" --fault 'refuse@5' \
    --save "$work/saved/image.bin" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
ports=()
for _ in $(seq 100); do
    mapfile -t ports < <(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
    [ ${#ports[@]} -eq 5 ] && break
    sleep 0.1
done
if [ ${#ports[@]} -ne 5 ]; then
    cat "$work/sim.err" >&2
    echo "FAIL: the simulator did not print five listening lines" >&2
    exit 1
fi

cat >"$work/site-a.fleet" <<FLEET
# dock doors: the far one first, in a wave of its own
127.0.0.1:${ports[0]}  door-1
---
127.0.0.1:${ports[1]}  door-2
127.0.0.1:${ports[2]}  door-3
FLEET
cat >"$work/site-b.fleet" <<FLEET
127.0.0.1:${ports[3]}  gate-1
127.0.0.1:${ports[4]}  gate-2
FLEET

cat >"$work/inventory.yml" <<INVENTORY
quillmere_sites:
  hosts:
    site-a:
      quillmere_fleet: $work/site-a.fleet
      quillmere_workdir: $work/hosts/site-a
    site-b:
      quillmere_fleet: $work/site-b.fleet
      quillmere_workdir: $work/hosts/site-b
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
quillmere_fleet_args: ["--jobs", "2"]
quillmere_environment:
  XDG_CONFIG_HOME: $work/config
VARS

# Ansible's own files stay in the test's folder too.
echo "[defaults]" >"$work/ansible.cfg"
export ANSIBLE_CONFIG=$work/ansible.cfg
export ANSIBLE_HOME=$work/ansible-home
export ANSIBLE_LOCAL_TEMP=$work/ansible-home/tmp
export ANSIBLE_REMOTE_TEMP=$work/ansible-home/remote-tmp
export ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0

run_playbook() {
    (cd "$work" && timeout 270 ansible-playbook -i inventory.yml -e @vars.yml "$playbook") \
        >"$work/$1.log" 2>&1
}

sessions_of() {  # the summary lines of reader $1 so far
    grep -c " reader=$1 port=" "$work/sim.out"
}

# --- first run ------------------------------------------------------------------------------
run_playbook first
status=$?
[ "$status" -eq 2 ] || fail "first run: ansible-playbook exit $status, not 2 (site-b failed)"
grep -q 'site-a *: ok=.* failed=0' "$work/first.log" || fail "first run: site-a did not pass"
grep -q 'site-b *: ok=.* failed=1' "$work/first.log" || fail "first run: site-b did not fail"
for k in 1 2 3 4; do
    cmp -s "$work/firmware.bin" "$work/saved/image-$k.bin" || fail "reader $k: saved image differs"
done
[ -e "$work/saved/image-5.bin" ] && fail "reader 5 refused, yet saved an image"
for site in site-a site-b; do
    [ -s "$work/hosts/$site/journal.jsonl" ] || fail "$site: no journal in its working folder"
    [ -s "$work/report/$site/journal.jsonl" ] || fail "no journal fetched from $site"
    [ -e "$work/hosts/$site/password" ] && fail "$site: the password file was left behind"
done
report=$work/report/report.txt
if [ -f "$report" ]; then
    grep -Eq '^site-a +door-1 +127\.0\.0\.1:[0-9]+ +upgraded ' "$report" || fail "report: door-1"
    grep -Eq '^site-b +gate-2 +127\.0\.0\.1:[0-9]+ +failed .*refused' "$report" ||
        fail "report: gate-2 not failed as refused"
    grep -q 'sites 2, readers 5: 4 upgraded, 1 failed$' "$report" || fail "report: totals"
    sha=$(sha256sum "$work/firmware.bin" | cut -d' ' -f1)
    grep -q "image sha256: $sha\$" "$report" || fail "report: image sha256"
else
    fail "no report.txt"
fi
[ "$(grep -c '"site":' "$work/report/report.jsonl" 2>/dev/null)" = 5 ] ||
    fail "report.jsonl does not hold five readers"

# --- second run: the journals on the sites skip what is done ---------------------------------
run_playbook second
status=$?
[ "$status" -eq 2 ] || fail "second run: ansible-playbook exit $status, not 2"
for k in 1 2 3 4; do
    [ "$(sessions_of $k)" = 1 ] || fail "reader $k was contacted again: $(sessions_of $k) sessions"
done
[ "$(sessions_of 5)" = 2 ] || fail "reader 5 was not tried again: $(sessions_of 5) sessions"
# Skipped readers add nothing to the journals: the report still shows their upgrade.
grep -q 'sites 2, readers 5: 4 upgraded, 1 failed$' "$report" || fail "second report: totals"
[ "$(wc -l <"$work/report/site-a/journal.jsonl")" = 3 ] || fail "site-a's journal grew"
[ "$(wc -l <"$work/report/site-b/journal.jsonl")" = 3 ] ||
    fail "site-b's journal does not hold gate-2's second try"

# --- the password never shows ------------------------------------------------------------------
for log in first second; do
    grep -qF "$password" "$work/$log.log" && fail "$log run: the password is in the output"
done

if [ "$failures" -ne 0 ]; then
    for log in first second; do
        echo "----- $log run" >&2
        cat "$work/$log.log" >&2
    done
    echo "----- report" >&2
    cat "$report" >&2 2>/dev/null
    echo "----- simulator" >&2
    cat "$work/sim.out" "$work/sim.err" >&2
    exit 1
fi
echo "ok: two sites, five readers, resumed from the journals"
