#!/usr/bin/env python3
"""Checks that every layer of code/ includes and links only the layers below it.

  check-layers.py [ROOT]        report each upward or module-less include and each upward link
  check-layers.py --fix [ROOT]  first rewrite bare includes of code/ headers to "module/Header.h"
  check-layers.py --self-test   prove the check fails on a planted upward include and link

Exit status 1 when anything breaks the order.
"""
import os
import re
import sys
import tempfile

# Bottom first; a layer may use itself and anything before it.
LAYERS = ["platform", "base", "sftp", "fskit", "profiles", "engine", "shell", "ui", "app"]
SOURCES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LIBRARY = re.compile(r"\bfd_([a-z]+)\b")


def sources(folder):
    for top, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(top, name)


def headers_by_name(code):
    found = {}
    for layer in LAYERS:
        for path in sources(os.path.join(code, layer)):
            if path.endswith((".h", ".hpp")):
                found.setdefault(os.path.basename(path), layer)
    return found


def fix_includes(code):
    where = headers_by_name(code)
    for layer in LAYERS:
        for path in sources(os.path.join(code, layer)):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            def module_form(m):
                name = m.group(2)
                if "/" in name or name not in where:
                    return m.group(0)
                return f'{m.group(1)}"{where[name]}/{name}"'
            new = re.sub(r'^(\s*#\s*include\s*)"([^"]+)"', module_form, text, flags=re.M)
            if new != text:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(new)
                print(f"fixed {os.path.relpath(path, os.path.dirname(code))}")


def check(root):
    code = os.path.join(root, "code")
    rank = {layer: i for i, layer in enumerate(LAYERS)}
    problems = []
    folders = sorted(d for d in os.listdir(code) if os.path.isdir(os.path.join(code, d)))
    for folder in folders:
        if folder not in rank:
            problems.append(f"code/{folder}: not a known layer (add it to LAYERS in its place)")
    for layer in LAYERS:
        folder = os.path.join(code, layer)
        for path in sources(folder):
            where = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quote, name = m.groups()
                    head = name.split("/")[0]
                    if head in rank:
                        if rank[head] > rank[layer]:
                            problems.append(f"{where}:{number}: {layer} includes {name} from the layer above")
                    elif quote == '"':
                        problems.append(f"{where}:{number}: include \"{name}\" does not name its module")
        for top, _, files in os.walk(folder):
            if "CMakeLists.txt" not in files:
                continue
            path = os.path.join(top, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    text = line.split("#", 1)[0]
                    for used in LIBRARY.findall(text):
                        if used in rank and rank[used] > rank[layer]:
                            problems.append(f"{os.path.relpath(path, root)}:{number}: {layer} links fd_{used} from the layer above")
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for layer, body, cmake in [
            ("base", '#include "base/uLog.h"\n#include "engine/uHandler.h"\n#include "uUtils.h"\n',
             "ferro_module(NAME fd_base DEPS fd_platform fd_engine)\n"),
            ("engine", '#include "base/uLog.h"\n#include <vector>\n',
             "ferro_module(NAME fd_engine DEPS fd_base)\n"),
        ]:
            os.makedirs(os.path.join(root, "code", layer))
            with open(os.path.join(root, "code", layer, "x.cpp"), "w") as f:
                f.write(body)
            with open(os.path.join(root, "code", layer, "CMakeLists.txt"), "w") as f:
                f.write(cmake)
        found = check(root)
    expected = [
        "code/base/x.cpp:2: base includes engine/uHandler.h from the layer above",
        'code/base/x.cpp:3: include "uUtils.h" does not name its module',
        "code/base/CMakeLists.txt:1: base links fd_engine from the layer above",
    ]
    if found != expected:
        print("the layer check missed or invented a problem:", *found, sep="\n  ")
        return 1
    print("the layer check reports a planted upward include, bare include and upward link")
    return 0


def main(args):
    if args[:1] == ["--self-test"]:
        return self_test()
    fix = args[:1] == ["--fix"]
    if fix:
        args = args[1:]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    if fix:
        fix_includes(os.path.join(root, "code"))
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} break(s) of the layer order {' -> '.join(LAYERS)}")
        return 1
    print(f"layers in order: {' -> '.join(LAYERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
