#!/usr/bin/env python3
"""Holds every #include of the project to the links its CMake targets declare.

Usage: scripts/check-layering.py BUILD_DIR/layering.txt

The manifest (written by CMake at configure time) gives each target its
sources, the project targets it links publicly and every project target it
links directly. A file belongs to the targets that list it; a header to the
targets that list it or its .cpp, else to those with sources in its folder.
For each #include "x/y.h" of a file, the included header's target must be the
file's own or one that the file's target may use:

- a library's source file: a target the library links directly;
- a library's header that other targets include (directly or through its
  other headers): a target the library links publicly, since whoever includes
  that header needs it too;
- an executable's or module's file: any target it links, directly or not.

It also fails when the links between the project's targets form a cycle, so
the layers point one way. Prints one line per fault and exits 1 when there is
any.
"""

import os
import re
import sys

# Header-only helpers here belong to no target: each file that includes one
# takes its includes as its own.
INLINE_FOLDERS = ("tests/", "bench/")
LIBRARY_TYPES = {"STATIC_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY", "SHARED_LIBRARY"}
SOURCE_SUFFIXES = (".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Target:
    def __init__(self, name, kind, sources, public, direct):
        self.name = name
        self.kind = kind
        self.sources = sources
        self.public = public
        self.direct = direct


def split_list(text):
    return [item for item in text.split(";") if item]


def read_manifest(path):
    targets = {}
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            name, kind, sources, public, direct = fields
            targets[name] = Target(name, kind, split_list(sources), set(split_list(public)), set(split_list(direct)))
    return targets


def project_headers(top, build_dir):
    """Every header under the source root, outside build folders and .git."""
    skip = {os.path.realpath(build_dir)}
    for folder, dirs, files in os.walk(top):
        dirs[:] = [
            d
            for d in dirs
            if not d.startswith(".") and not (folder == top and d.startswith("build"))
            and os.path.realpath(os.path.join(folder, d)) not in skip
        ]
        for name in files:
            if name.endswith(".h"):
                yield os.path.relpath(os.path.join(folder, name), top)


def closure(targets, name):
    seen = set()
    stack = [name]
    while stack:
        for dependency in targets[stack.pop()].direct:
            if dependency not in seen:
                seen.add(dependency)
                stack.append(dependency)
    return seen


def find_cycle(targets):
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dependency in sorted(targets[name].direct):
            if state.get(dependency) == "open":
                return path[path.index(dependency):] + [dependency]
            if dependency not in state:
                cycle = visit(dependency, path + [dependency])
                if cycle:
                    return cycle
        state[name] = "done"
        return None

    for name in sorted(targets):
        if name not in state:
            cycle = visit(name, [name])
            if cycle:
                return cycle
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    manifest_path = os.path.abspath(sys.argv[1])
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    targets = read_manifest(manifest_path)

    listed = {}  # file -> targets that list it
    folders = {}  # folder -> targets with a source in it
    for target in targets.values():
        for source in target.sources:
            listed.setdefault(source, set()).add(target.name)
            folders.setdefault(os.path.dirname(source), set()).add(target.name)

    def owners(path):
        if path in listed:
            return listed[path]
        stem = os.path.splitext(path)[0]
        for suffix in SOURCE_SUFFIXES:
            if stem + suffix in listed:
                return listed[stem + suffix]
        if path.startswith(INLINE_FOLDERS):
            return set()
        return folders.get(os.path.dirname(path), set())

    includes_of = {}

    def includes(path):
        if path not in includes_of:
            found = []
            with open(os.path.join(top, path), encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    for candidate in (match.group(1), os.path.join(os.path.dirname(path), match.group(1))):
                        candidate = os.path.normpath(candidate)
                        if os.path.isfile(os.path.join(top, candidate)):
                            found.append((number, candidate))
                            break
            includes_of[path] = found
        return includes_of[path]

    def includes_through_helpers(path):
        """(line, header, helper) for each include of path, a header-only test
        helper's includes counting as path's own."""
        seen = {path}
        result = []
        stack = [(number, header, None) for number, header in reversed(includes(path))]
        while stack:
            number, header, helper = stack.pop()
            if owners(header) or not header.startswith(INLINE_FOLDERS):
                result.append((number, header, helper))
            elif header not in seen:
                seen.add(header)
                stack.extend((number, inner, helper or header) for _, inner in reversed(includes(header)))
        return result

    files = set(listed) | {h for h in project_headers(top, os.path.dirname(manifest_path)) if owners(h)}

    # A library's header is exported once a file of another target includes
    # it; the headers an exported header includes from its own library are
    # exported too.
    exported = set()
    pending = []
    for path in files:
        for _, header, _ in includes_through_helpers(path):
            if header.endswith(".h") and not owners(header) & owners(path):
                pending.append(header)
    while pending:
        header = pending.pop()
        if header in exported:
            continue
        exported.add(header)
        for _, inner in includes(header):
            if owners(inner) & owners(header):
                pending.append(inner)

    closures = {}

    def may_use(target, path):
        if target.kind not in LIBRARY_TYPES:
            if target.name not in closures:
                closures[target.name] = closure(targets, target.name)
            return closures[target.name]
        if target.kind != "SHARED_LIBRARY" and path in exported:
            return target.public
        return target.direct

    faults = []
    for path in sorted(files):
        mine = owners(path)
        for number, header, helper in includes_through_helpers(path):
            where = f"{path}:{number}: includes {header}" + (f" (through {helper})" if helper else "")
            theirs = owners(header)
            if not theirs:
                faults.append(f"{where}, which belongs to no target")
                continue
            if mine & theirs:
                continue
            if any(theirs & may_use(targets[name], path) for name in mine):
                continue
            target_names = ", ".join(sorted(mine))
            header_targets = " or ".join(sorted(theirs))
            if any(targets[name].kind in LIBRARY_TYPES and theirs & targets[name].direct for name in mine):
                why = f"{target_names} links {header_targets} privately, but other targets include this header"
            else:
                why = f"{target_names} does not link {header_targets}"
            faults.append(f"{where}: {why}")

    cycle = find_cycle(targets)
    if cycle:
        faults.append("the targets link in a cycle: " + " -> ".join(cycle))

    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layering: {len(faults)} include(s) or link(s) against the declared layers", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
