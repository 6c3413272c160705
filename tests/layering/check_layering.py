#!/usr/bin/env python3
"""Checks the layering the code keeps: which folder may include (and link) which.

    check_layering.py --root SOURCE_DIR [--targets TARGETS_FILE]
    check_layering.py --self-test

Every #include line (quoted and angle) in the product's folders is read. An include of one of the
project's folders ("link/wait.h", <upgrade/crc16.h>) must name a folder the including folder may
use; a Qt header is allowed only in app/; libsecret and the GLib stack under it only in settings/.
A quoted include without a folder ("fixtures.h") must be a file beside the includer. A new
top-level folder with sources needs its row in the table below before the check passes.

TARGETS_FILE is written by CMake at configure time (tests/layering/CMakeLists.txt): one line per
product target, "target<TAB>folder<TAB>kind:name ..." with the libraries it links directly. The
same rules hold for the link graph, followed through our own targets.

Prints every breach and exits 1 if there is one. --self-test plants a bad include (and a bad link)
for each rule in a temporary tree and checks that each one is found, and that a clean tree passes.
"""

import argparse
import os
import re
import sys
import tempfile

# Which project folders each product folder may include, its own among them. tests/, fuzz/,
# bench/ and packaging/ may use any of them and are not checked.
ALLOWED = {
    "link": {"link"},
    "upgrade": {"upgrade", "link"},
    "settings": {"settings", "upgrade", "link"},
    "cli": {"cli", "settings", "upgrade", "link"},
    "sim": {"sim"},
    "testkit": {"testkit", "link"},
    "app": {"app", "settings", "upgrade", "link"},
}
PROJECT_FOLDERS = set(ALLOWED) | {"tests", "fuzz", "bench", "packaging"}
# Qt below app/ is a breach; libsecret (and GLib, GIO, GObject, which only it brings) outside
# settings/ is one.
QT_ALLOWED = {"app"}
SECRET_ALLOWED = {"settings"}

QT_HEADER = re.compile(r"^(Qt\w*/|Q\w+$|Q\w+\.h$|q\w+\.h$)")
SECRET_HEADER = re.compile(r"^(libsecret(-1)?/|glib\.h$|glib/|gio/|gobject/|glib-object\.h$)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")


def include_lines(path):
    """Yields (line number, '<' or '"', name) for every #include in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


def check_include(root, folder, path, quote, name):
    """Returns the breach an include is, or None."""
    if QT_HEADER.match(name) and folder not in QT_ALLOWED:
        return f"Qt header <{name}> below app/"
    if SECRET_HEADER.match(name) and folder not in SECRET_ALLOWED:
        return f"libsecret/GLib header <{name}> outside settings/"
    if quote == '"' and "/" not in name:
        if not os.path.exists(os.path.join(os.path.dirname(path), name)):
            return f'"{name}" is not a file beside it; name its folder'
        return None
    parts = os.path.normpath(name).split(os.sep)
    if name.startswith(".") or parts[0] == "..":
        # A relative path: resolve it from the includer and judge the folder it lands in.
        target = os.path.relpath(os.path.normpath(os.path.join(os.path.dirname(path), name)), root)
        parts = target.split(os.sep)
        if parts[0] == "..":
            return f'"{name}" leaves the source tree'
    top = parts[0]
    if len(parts) > 1 and top in PROJECT_FOLDERS and top not in ALLOWED[folder]:
        return f"{top}/ is not a layer {folder}/ may use"
    return None


def unknown_folders(root):
    """Top-level folders with sources that the table does not name (build trees aside)."""
    breaches = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if (name.startswith(".") or name in PROJECT_FOLDERS or not os.path.isdir(path)
                or os.path.exists(os.path.join(path, "CMakeCache.txt"))):
            continue
        for _, _, filenames in os.walk(path):
            if any(f.endswith(SOURCE_SUFFIXES) for f in filenames):
                breaches.append(f"{name}/ holds sources but has no row in the layering table "
                                "(tests/layering/check_layering.py)")
                break
    return breaches


def check_includes(root):
    breaches = unknown_folders(root)
    for folder in sorted(ALLOWED):
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                for number, quote, name in include_lines(path):
                    why = check_include(root, folder, path, quote, name)
                    if why:
                        rel = os.path.relpath(path, root)
                        close = ">" if quote == "<" else quote
                        breaches.append(f"{rel}:{number}: includes {quote}{name}{close}: {why}")
    return breaches


def read_targets(path):
    """Reads the link graph CMake wrote: {target: (folder, [link entries])}."""
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2 or not fields[0]:
                continue
            targets[fields[0]] = (fields[1], [e for e in fields[2:] if e])
    return targets


def check_targets(targets):
    """Follows each product target's links through our own targets and judges what it reaches."""
    breaches = []
    for name in sorted(targets):
        folder, _ = targets[name]
        if folder not in ALLOWED:
            continue
        seen = set()
        stack = [name]
        while stack:
            current = stack.pop()
            for entry in targets.get(current, ("", []))[1]:
                if entry in seen:
                    continue
                seen.add(entry)
                kind, _, linked = entry.partition(":")
                if kind == "target" and linked in targets:
                    linked_folder = targets[linked][0]
                    if linked_folder in PROJECT_FOLDERS and linked_folder not in ALLOWED[folder]:
                        breaches.append(f"target {name} ({folder}/) links {linked} "
                                        f"({linked_folder}/) through {current}")
                    stack.append(linked)
                elif kind == "qt" and folder not in QT_ALLOWED:
                    breaches.append(f"target {name} ({folder}/) links Qt ({linked}) "
                                    f"through {current}")
                elif kind == "secret" and folder not in SECRET_ALLOWED:
                    breaches.append(f"target {name} ({folder}/) links libsecret ({linked}) "
                                    f"through {current}")
    return breaches


def self_test():
    """Plants each kind of breach in a small clean tree and checks that it, and only it, is found."""
    clean = {
        "link/a.h": '#include <cstdint>\n#include "link/b.h"\n',
        "link/b.h": "#pragma once\n",
        "upgrade/u.cpp": '#include "upgrade/u.h"\n#include "link/a.h"\n#include "u.h"\n',
        "upgrade/u.h": "#pragma once\n",
        "settings/s.cpp": '#include <libsecret/secret.h>\n#include "upgrade/u.h"\n',
        "cli/c.cpp": '#include "settings/s.h"\n#include "upgrade/u.h"\n#include <cstdio>\n',
        "sim/m.cpp": '#include "sim/w.h"\n#include <queue>\n',
        "testkit/t.cpp": '#include "link/a.h"\n',
        "app/w.cpp": '#include <QWidget>\n#include <QtCore/QString>\n#include "settings/s.h"\n',
        "tests/x.cpp": '#include "sim/w.h"\n#include "cli/c.h"\n#include <QTest>\n',
    }
    planted = [
        ("link/bad.cpp", '#include "upgrade/u.h"\n', "upgrade/ is not a layer link/"),
        ("link/bad.h", "#include <upgrade/u.h>\n", "upgrade/ is not a layer link/"),
        ("upgrade/bad.cpp", '#include "settings/s.h"\n', "settings/ is not a layer upgrade/"),
        ("upgrade/bad2.cpp", '#include "../cli/c.h"\n', "cli/ is not a layer upgrade/"),
        ("upgrade/bad3.cpp", '#include "missing.h"\n', "not a file beside it"),
        ("link/q.cpp", "#include <QString>\n", "Qt header"),
        ("upgrade/q.cpp", "#include <QtCore/QObject>\n", "Qt header"),
        ("settings/q.cpp", "#include <qglobal.h>\n", "Qt header"),
        ("cli/q.cpp", "  #  include <QCoreApplication>\n", "Qt header"),
        ("sim/q.cpp", "#include <QTcpServer>\n", "Qt header"),
        ("cli/s.cpp", "#include <libsecret/secret.h>\n", "libsecret"),
        ("app/s.cpp", "#include <glib.h>\n", "libsecret"),
        ("sim/bad.cpp", '#include "upgrade/crc16.h"\n', "upgrade/ is not a layer sim/"),
        ("sim/bad2.cpp", '#include "link/wait.h"\n', "link/ is not a layer sim/"),
        ("testkit/bad.cpp", '#include "upgrade/u.h"\n', "upgrade/ is not a layer testkit/"),
        ("settings/bad.cpp", '#include "cli/c.h"\n', "cli/ is not a layer settings/"),
        ("app/bad.cpp", '#include "cli/c.h"\n', "cli/ is not a layer app/"),
        ("events/e.h", "#pragma once\n", "no row in the layering table"),
    ]
    graph = {
        "quillmere_link": ("link", ["other:Threads::Threads"]),
        "quillmere_engine": ("upgrade", ["target:quillmere_link"]),
        # The store loads libsecret at run time: no product target links it.
        "quillmere_settings": ("settings", ["target:quillmere_engine", "other:dl"]),
        "quillmere_cli_parts": ("cli", ["target:quillmere_settings"]),
        "quillmere_sim_support": ("sim", []),
        "quillmere_app": ("app", ["target:quillmere_settings", "qt:Qt6::Widgets"]),
        "cli_tests": ("tests", ["target:quillmere_app", "secret:PkgConfig::LIBSECRET"]),
    }
    # (target given the link, the link, the target that then breaches, what the breach says)
    bad_links = [
        ("quillmere_link", "target:quillmere_engine", "quillmere_link", "links quillmere_engine"),
        ("quillmere_sim_support", "target:quillmere_link", "quillmere_sim_support",
         "links quillmere_link"),
        ("quillmere_sim_support", "target:quillmere_cli_parts", "quillmere_sim_support",
         "links quillmere_engine"),
        ("quillmere_engine", "qt:Qt6::Core", "quillmere_engine", "links Qt"),
        ("quillmere_link", "target:quillmere_app", "quillmere_link", "links Qt"),
        ("quillmere_cli_parts", "secret:PkgConfig::LIBSECRET", "quillmere_cli_parts",
         "links libsecret"),
        # Linked by the store, it would be linked into every program over it.
        ("quillmere_settings", "secret:PkgConfig::LIBSECRET", "quillmere_cli_parts",
         "links libsecret"),
    ]
    failures = []

    def write_tree(base, files):
        for rel, text in files.items():
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    with tempfile.TemporaryDirectory() as base:
        write_tree(base, clean)
        found = check_includes(base)
        if found:
            failures.append(f"the clean tree reports {found}")
    for rel, text, expected in planted:
        with tempfile.TemporaryDirectory() as base:
            write_tree(base, clean)
            write_tree(base, {rel: text})
            found = check_includes(base)
            where = rel + ":" if not rel.startswith("events/") else "events/"
            if len(found) != 1 or not found[0].startswith(where) or expected not in found[0]:
                failures.append(f"planted {rel} ({text.strip()}): expected one '{expected}', "
                                f"got {found}")
    if check_targets(graph):
        failures.append(f"the clean graph reports {check_targets(graph)}")
    for target, entry, breaching, expected in bad_links:
        bad = {k: (f, list(e)) for k, (f, e) in graph.items()}
        bad[target][1].append(entry)
        found = check_targets(bad)
        if not any(expected in b and b.startswith(f"target {breaching} ") for b in found):
            failures.append(f"planted link {target} -> {entry}: expected '{expected}', got {found}")
    for failure in failures:
        print("self-test:", failure)
    print(f"self-test: {len(planted)} planted includes, {len(bad_links)} planted links, "
          f"{len(failures)} not caught as expected")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root")
    parser.add_argument("--targets")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.root:
        parser.error("--root is needed")
    breaches = check_includes(args.root)
    if args.targets:
        targets = read_targets(args.targets)
        if not targets:
            breaches.append(f"{args.targets} names no target")
        breaches += check_targets(targets)
    for breach in breaches:
        print(breach)
    print(f"layering: {len(breaches)} breaches")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
