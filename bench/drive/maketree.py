#!/usr/bin/env python3
"""A deterministic tree of small source-like files for the drive benchmark.

    maketree.py DEST [--files 400] [--folders 60] [--seed 20]

The same seed always gives the same names, sizes, bytes and times. Folders nest up to four
deep; file sizes run from 200 B to 24 KiB, most of them small, as in a source tree.
"""
import argparse
import os
import random

WORDS = ("int", "return", "const", "auto", "std::string", "if", "else", "for", "while", "size",
         "buffer", "count", "offset", "handle", "reply", "request", "path", "name", "error",
         "status", "value", "index", "session", "channel", "file", "folder", "attrs", "mode")
EXTS = (".cpp", ".h", ".py", ".txt", ".md", ".json", ".sh")
STAMP = 1781000000  # fixed times, so a tarball of the tree is the same every run


def text(rng, size):
    """Lines of code-like words, cut to exactly `size` bytes."""
    out = []
    n = 0
    while n < size:
        indent = "  " * rng.randrange(4)
        line = indent + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 10))) + ";\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--files", type=int, default=400)
    ap.add_argument("--folders", type=int, default=60)
    ap.add_argument("--seed", type=int, default=20)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    folders = [""]
    depth = {"": 0}
    for i in range(a.folders - 1):
        parent = rng.choice([f for f in folders if depth[f] < 4])
        name = os.path.join(parent, "dir%02d" % i)
        folders.append(name)
        depth[name] = depth[parent] + 1
    for f in folders:
        os.makedirs(os.path.join(a.dest, f), exist_ok=True)
    for i in range(a.files):
        folder = folders[i % len(folders)] if i < len(folders) else rng.choice(folders)
        # Log-uniform between 200 B and 24 KiB: many small files, a few larger ones.
        size = int(200 * (24 * 1024 / 200) ** rng.random())
        path = os.path.join(a.dest, folder, "file%03d%s" % (i, rng.choice(EXTS)))
        with open(path, "wb") as fh:
            fh.write(text(rng, size))
        os.utime(path, (STAMP + i, STAMP + i))
    for f in sorted(folders, key=len, reverse=True):
        os.utime(os.path.join(a.dest, f), (STAMP, STAMP))


if __name__ == "__main__":
    main()
