#!/usr/bin/env bash
# ctest package.deb_content: the .deb made from this build tree with debian/, then its checks.
# Usage: deb_content_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
out=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-pkg.XXXXXX")
trap 'rm -rf "$out"' EXIT
deb=$(bash "$here/build_deb.sh" "$1" "$2" "$out")
bash "$here/check_deb.sh" "$deb"
