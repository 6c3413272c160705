#!/usr/bin/env bash
# Makes the Debian package from an already built tree with debian/ and the same debhelper steps as
# dpkg-buildpackage (install, the dh helpers, shlibdeps, strip, gencontrol, builddeb), without
# configuring or compiling again: a scratch folder holds a copy of debian/ and the source's other
# folders as links; dh's build folder there is marked as built, and its install target installs
# the build tree under /usr (as the package's configure would have set the prefix). Prints the
# .deb.
#
# Usage: build_deb.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail

source=$(readlink -f "$1")
build=$(readlink -f "$2")
out=$(readlink -m "$3")
scratch=$out/quillmere
mkdir -p "$scratch"
for entry in "$source"/*; do
    case ${entry##*/} in
    debian | build* | obj-*) ;;
    *) ln -s "$entry" "$scratch/${entry##*/}" ;;
    esac
done
cp -a "$source/debian" "$scratch/debian"
obj=$scratch/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
mkdir "$obj"
# dh_auto_install runs "ninja install" there with DESTDIR set, which cmake --install honours.
cat >"$obj/build.ninja" <<NINJA
rule install_tree
  command = cmake --install $build --prefix /usr
build install: install_tree
NINJA
echo quillmere >"$scratch/debian/debhelper-build-stamp"
(cd "$scratch" && DEB_BUILD_OPTIONS=noautodbgsym debian/rules binary) >"$out/dh.log" 2>&1 || {
    cat "$out/dh.log" >&2
    echo "build_deb.sh: debian/rules binary failed" >&2
    exit 1
}
shopt -s nullglob
debs=("$out"/quillmere_*.deb)
[ ${#debs[@]} -eq 1 ] || {
    echo "build_deb.sh: expected one quillmere_*.deb in $out, found ${#debs[@]}" >&2
    exit 1
}
echo "${debs[0]}"
