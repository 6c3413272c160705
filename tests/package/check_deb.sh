#!/usr/bin/env bash
# Checks the Debian package DEB: the three programs (runnable), the desktop entry, the five hicolor
# icons at their real sizes, the compressed manual pages, the udev rule, the bash completion, the
# copyright and changelog, the maintainer script, and computed run-time dependencies that name
# the Qt 6 libraries.
#
# Usage: check_deb.sh DEB
set -uo pipefail

deb=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

[ -f "$deb" ] || {
    echo "FAIL: no package at $deb" >&2
    exit 1
}
echo "package: $(basename "$deb")"

# --- control fields ---------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillmere ] || fail "Package is '$(field Package)', not quillmere"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
[ -n "$(field Description)" ] || fail "no Description"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
echo "Depends: $depends"
[ -n "$depends" ] || fail "Depends is empty"
# The package names alone, one a line (versions and alternatives dropped).
names=$(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g')
# Qt's libraries under the names of the packages that hold them on this system: distributions
# rename them (Debian 13's 64-bit time_t move made libqt6core6 libqt6core6t64).
holder() {
    local found
    found=$(dpkg-query -S "*/$1" 2>/dev/null) || fail "no installed package holds $1"
    sed -n '1s/:.*//p' <<<"$found"
}
qt_core=$(holder libQt6Core.so.6)
qt_widgets=$(holder libQt6Widgets.so.6)
for name in "$qt_core" "$qt_widgets" libc6 libstdc++6 qt6-qpa-plugins qt6-wayland \
    fonts-wqy-microhei libsecret-1-0; do
    grep -qxF "$name" <<<"$names" || fail "Depends does not name $name"
done
# dpkg-shlibdeps writes a lower bound for every library it finds.
grep -Eq '(^|, )libc6 \(>= [0-9]' <<<"$depends" || fail "Depends has no computed version for libc6"
# (Whole outputs go through here-strings: with pipefail, grep -q closing a pipe early would
# count as a failure of the writer.)
grep -Eq '^ +[0-9]+ bytes, +[0-9]+ lines +\* +postinst ' <<<"$(dpkg-deb -I "$deb")" ||
    fail "no executable postinst in the control part"

# --- file list ----------------------------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/list"
mode_of() { awk -v p="./$1" '$6 == p { print $1 }' "$work/list"; }
expect_file() {
    local path=$1 mode=$2
    local got
    got=$(mode_of "$path")
    if [ -z "$got" ]; then
        fail "missing /$path"
    elif [ "$got" != "$mode" ]; then
        fail "/$path has mode $got, not $mode"
    fi
}
for program in quillmere quillmere-cli quillmere-reader-sim; do
    expect_file "usr/bin/$program" -rwxr-xr-x
    expect_file "usr/share/man/man1/$program.1.gz" -rw-r--r--
done
expect_file usr/share/applications/quillmere.desktop -rw-r--r--
for size in 16 24 32 48 256; do
    expect_file "usr/share/icons/hicolor/${size}x${size}/apps/quillmere.png" -rw-r--r--
done
# dh_installudev puts the rule in /lib/udev/rules.d on Debian 12 and in /usr/lib/udev/rules.d
# from Debian 13 on; udev reads both.
rule_path=usr/lib/udev/rules.d/70-quillmere.rules
[ -n "$(mode_of "$rule_path")" ] || rule_path=lib/udev/rules.d/70-quillmere.rules
expect_file "$rule_path" -rw-r--r--
expect_file usr/share/bash-completion/completions/quillmere-cli -rw-r--r--
expect_file usr/share/doc/quillmere/copyright -rw-r--r--
expect_file usr/share/doc/quillmere/changelog.gz -rw-r--r--
# Only run-time files, and all of them under /usr (but the udev rule, above).
while read -r path; do
    case $path in
    ./usr/* | ./ | ./lib/ | ./lib/udev/ | ./lib/udev/rules.d/ | "./$rule_path") ;;
    *) fail "file outside /usr: $path" ;;
    esac
    case $path in
    ./usr/local/* | ./usr/include/* | *.a | *.h | *.cmake) fail "build-time file packed: $path" ;;
    esac
done < <(awk '{ print $6 }' "$work/list")

# --- the files themselves -------------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"

for program in quillmere quillmere-cli quillmere-reader-sim; do
    bin=$root/usr/bin/$program
    [ -f "$bin" ] || continue
    description=$(file -b "$bin")
    [[ $description == ELF*executable* ]] || fail "$program is not an ELF program: $description"
    grep -q ', stripped' <<<"$description" || fail "$program is not stripped: $description"
done
# The packed command-line program runs and answers --help.
if [ -x "$root/usr/bin/quillmere-cli" ]; then
    if ! help=$(timeout 20 "$root/usr/bin/quillmere-cli" --help 2>&1); then
        fail "packed quillmere-cli --help failed: $help"
    elif ! grep -q -- '--tcp HOST:PORT' <<<"$help"; then
        fail "packed quillmere-cli --help says: $help"
    fi
fi

for program in quillmere quillmere-cli quillmere-reader-sim; do
    page=$root/usr/share/man/man1/$program.1.gz
    [ -f "$page" ] || continue
    if ! gzip -t "$page" 2>/dev/null; then
        fail "$program.1.gz is not gzip data"
        continue
    fi
    upper=$(tr '[:lower:]' '[:upper:]' <<<"$program")
    text=$(zcat "$page")
    grep -q "^\.TH $upper 1 " <<<"$text" || fail "$program.1.gz has no .TH $upper 1 header"
    grep -q "^$program \\\\- " <<<"$text" || fail "$program.1.gz has no NAME line"
    if command -v man >/dev/null; then
        warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$program.1.gz renders with warnings: $warnings"
    fi
done

completion=$root/usr/share/bash-completion/completions/quillmere-cli
if [ -f "$completion" ]; then
    bash -n "$completion" || fail "the bash completion is not valid bash"
    grep -q '^ *complete -F _quillmere_cli quillmere-cli$' "$completion" ||
        fail "the bash completion does not complete quillmere-cli"
fi
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    "$root/usr/share/doc/quillmere/copyright" 2>/dev/null ||
    fail "the copyright file is not in the machine-readable format"

entry=$root/usr/share/applications/quillmere.desktop
if [ -f "$entry" ]; then
    for line in 'Type=Application' 'Name=Quillmere' 'Exec=quillmere' 'Icon=quillmere' \
        'Terminal=false'; do
        grep -qx "$line" "$entry" || fail "desktop entry lacks $line"
    done
    grep -q '^Comment=.' "$entry" || fail "desktop entry has no Comment"
    grep -q '^Categories=.*;$' "$entry" || fail "desktop entry has no Categories list"
    if command -v desktop-file-validate >/dev/null; then
        report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
        [ -z "$report" ] || fail "desktop-file-validate: $report"
    fi
fi

# A PNG's width and height are the big-endian words at bytes 16 and 20.
for size in 16 24 32 48 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/quillmere.png
    [ -f "$icon" ] || continue
    signature=$(od -An -tx1 -N8 "$icon" | tr -d ' \n')
    [ "$signature" = 89504e470d0a1a0a ] || {
        fail "${size}x${size} icon is not a PNG"
        continue
    }
    width=$(od -An -tu1 -j16 -N4 "$icon" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
    height=$(od -An -tu1 -j20 -N4 "$icon" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
    [ "$width" = "$size" ] && [ "$height" = "$size" ] ||
        fail "${size}x${size} icon is ${width}x${height}"
done

rule=$root/$rule_path
if [ -f "$rule" ]; then
    # The one tagging line: USB ttys only, tagged for the seat's user, no group or mode set.
    grep -Eq '^SUBSYSTEM=="tty", ENV\{ID_BUS\}=="usb", TAG\+="uaccess"$' "$rule" ||
        fail "udev rule does not tag USB ttys with uaccess"
    grep -Eq '^[^#]*(GROUP|MODE|OWNER)' "$rule" && fail "udev rule changes group, mode or owner"
    if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
        udevadm verify "$rule" >/dev/null 2>&1 || fail "udevadm verify rejects the rule"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package content OK"
