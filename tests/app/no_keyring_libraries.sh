#!/bin/sh
# no_keyring_libraries.sh READELF PROGRAM...: fails when a program needs libsecret, GIO or GObject
# at start-up. The credentials store loads libsecret (and with it the other two) on its first
# keyring call, so they must not be among the libraries the dynamic linker loads before main().
readelf=$1
shift
status=0
for program in "$@"; do
    needed=$("$readelf" -d "$program") || exit 1
    found=$(printf '%s\n' "$needed" | grep -E 'NEEDED.*\[lib(secret-1|gio-2\.0|gobject-2\.0)\.so')
    if [ -n "$found" ]; then
        printf '%s needs at start-up:\n%s\n' "$program" "$found"
        status=1
    fi
done
exit $status
