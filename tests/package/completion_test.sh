#!/usr/bin/env bash
# The bash completion of quillmere-cli, as bash-completion loads it, against the built program:
# every flag of the table (the program's --help lists them) completes from "--"; --fleet,
# --journal, --password-file, --trace and the firmware complete file names (also as
# --flag=VALUE); --serial completes the ports the program's --list-ports shows (here a fake
# sysfs and /dev with USB adapters); --baud completes the five rates.
#
# Usage: completion_test.sh COMPLETION CLI FAKE_SERIAL_TREE
set -uo pipefail

completion=$(readlink -f "$1")
cli=$(readlink -f "$2")
fake_tree=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for lib in /usr/share/bash-completion/bash_completion; do
    [ -f "$lib" ] || {
        echo "FAIL: $lib missing (bash-completion, scripts/setup installs it)" >&2
        exit 1
    }
done

# The candidates bash offers for the command line WORDS..., the last word being completed,
# one a line, sorted; run in the folder $work/files.
complete_line() {
    (
        cd "$work/files" || exit 1
        # shellcheck disable=SC1091
        source /usr/share/bash-completion/bash_completion
        # shellcheck disable=SC1090
        source "$completion"
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        _quillmere_cli "$cli" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}" | sort
    )
}

mkdir -p "$work/files/images"
touch "$work/files/firmware.bin" "$work/files/fleet.txt"

# --- every flag of the table, and nothing else ------------------------------------------------
help_flags=$("$cli" --help | grep -Eo '^  --[a-z0-9-]+' | sed 's/^ *//' | sort -u)
[ -n "$help_flags" ] || fail "--help lists no flags"
offered=$(complete_line "$cli" -- 2>&1 | grep -v '^$' | sort -u)
# "--" completes to every flag; "--" itself is also what a bare "--" completes to, so compare the
# flags only.
offered_flags=$(grep -E '^--[a-z]' <<<"$offered")
[ "$offered_flags" = "$help_flags" ] || fail "flags offered differ from --help's:
$(diff <(echo "$help_flags") <(echo "$offered_flags"))"
while read -r flag; do
    [ -n "$flag" ] || continue
    got=$(complete_line "$cli" "$flag")
    grep -qxF -- "$flag" <<<"$got" || fail "$flag does not complete from itself: $got"
done <<<"$help_flags"

# --- file names -------------------------------------------------------------------------------
expected_files=$(printf '%s\n' firmware.bin fleet.txt images | sort)
for flag in --fleet --journal --password-file --trace; do
    got=$(complete_line "$cli" "$flag" "")
    [ "$got" = "$expected_files" ] || fail "$flag does not complete file names: $got"
    got=$(complete_line "$cli" "$flag=f")
    [ "$got" = "$(printf '%s\n' firmware.bin fleet.txt)" ] ||
        fail "$flag=f does not complete file names: $got"
done
got=$(complete_line "$cli" --tcp 127.0.0.1:4001 "")
[ "$got" = "$expected_files" ] || fail "the firmware does not complete file names: $got"
got=$(complete_line "$cli" --serial COM1 fi)
[ "$got" = "firmware.bin" ] || fail "the firmware after --serial COM1 completes to: $got"

# --- serial ports: the ones --list-ports shows ------------------------------------------------
"$fake_tree" "$work/tree" >/dev/null || fail "the fake serial tree was not made"
export QUILLMERE_SYSFS_ROOT=$work/tree/sys QUILLMERE_DEV_ROOT=$work/tree/dev
listed=$("$cli" --list-ports)
dev=$work/tree/dev
for port in "$dev/ttyUSB0" "$dev/ttyACM0" "$dev/ttyS0"; do
    grep -qF "$port" <<<"$listed" || fail "--list-ports does not show $port: $listed"
done
got=$(complete_line "$cli" --serial "")
for port in "$dev/ttyUSB0" "$dev/ttyACM0" "$dev/ttyS0" "$dev/ttyS2" \
    "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"; do
    grep -qxF "$port" <<<"$got" || fail "--serial does not offer $port: $got"
done
# Each candidate is a port that --list-ports shows.
while read -r candidate; do
    grep -qF "$candidate" <<<"$("$cli" --list-ports --json)" ||
        fail "--serial offers $candidate, which --list-ports does not show"
done <<<"$got"
got=$(complete_line "$cli" "--serial=$dev/ttyU")
[ "$got" = "$dev/ttyUSB0" ] || fail "--serial=$dev/ttyU completes to: $got"
unset QUILLMERE_SYSFS_ROOT QUILLMERE_DEV_ROOT

# --- line rates ---------------------------------------------------------------------------------
got=$(complete_line "$cli" --baud "")
[ "$got" = "$(printf '%s\n' 115200 19200 38400 57600 9600 | sort)" ] ||
    fail "--baud completes to: $got"
got=$(complete_line "$cli" --baud 1)
[ "$got" = "$(printf '%s\n' 115200 19200 | sort)" ] || fail "--baud 1 completes to: $got"

# --- a value the operator types: nothing offered ----------------------------------------------
for flag in --tcp --user --jobs --wait-back; do
    got=$(complete_line "$cli" "$flag" "")
    [ -z "$got" ] || fail "$flag offers: $got"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "completion OK: $(wc -l <<<"$help_flags") flags"
