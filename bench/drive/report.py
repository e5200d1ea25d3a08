#!/usr/bin/env python3
"""The drive benchmark's tables, from the "key value" records run.sh writes.

Ratio = sshfs time / drive time (for rates: drive / sshfs): above 1 the drive is faster.
Each figure is the median of its rounds; the rounds follow in the last column.
"""
import argparse
import collections
import statistics

TREE = [  # key, what, goal at 0 ms, goal with latency (minimum ratio)
    ("cp", "copy the tree off the drive (`cp -r`)", 1.0, 1.5),
    ("rm", "`rm -rf` the tree", 1.0, 1.0),
    ("tar", "unpack a tarball of it (`tar x`)", 1.0, 3.0),
    ("ls", "`ls -lR` of it", 1.2, 1.2),
    ("find", "`find` of it", 1.2, 1.2),
    # the earlier measures, without a goal of their own
    ("ls5000", "`ls -lR` of 5000 one-line files in 50 folders", None, None),
    ("create", "100 small creates (`echo > f`)", None, None),
    ("rmsmall", "`rm -rf` of those 100", None, None),
    ("quiet", "20 small files read (`cat`), the mount otherwise idle", None, None),
    ("busy", "20 small files read while another program reads a 128 MiB file", None, None),
]
CALLS = [  # key, what
    ("callstat", "cached `stat` (first lstat of a name just listed), ms"),
    ("calllist", "200-entry listing (readdir), ms"),
    ("calllslong", "200-entry listing with lstat of each (`ls -l`), ms"),
    ("callread", "open+read+close of a small file, ms"),
]
LOG_LIMIT = 1.5
LIB_SHARE = 0.8
IDLE_LIMIT_MB = 40
FLAT_KB = 4096  # growth of the peak over BIG_MIB that still counts as flat


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("records")
    ap.add_argument("--rtts", default="0 10 40")
    ap.add_argument("--files-at", default="0:400 10:100 40:100", help="files of the tree at each RTT")
    ap.add_argument("--mib", type=int, default=128)
    ap.add_argument("--big-mib", type=int, default=1024)
    a = ap.parse_args()
    rec = collections.defaultdict(list)
    with open(a.records) as fh:
        for line in fh:
            k, v = line.split()
            rec[k].append(float(v))
    med = lambda k: statistics.median(rec[k]) if rec.get(k) else None
    rounds = lambda k: ", ".join("%g" % v for v in rec[k]) if rec.get(k) else "-"
    def fmt(v, unit=""):
        if v is None:
            return "-"
        if unit == " MB/s" or v >= 10:
            return "%.1f%s" % (v, unit)
        return ("%.4f%s" if v < 0.1 else "%.3f%s") % (v, unit)

    def met(ratio, goal, above=True):
        if ratio is None:
            return "-"
        return "yes" if (ratio >= goal if above else ratio <= goal) else "no"

    rows = []
    rtts = a.rtts.split()
    files = dict((int(r), int(n)) for r, n in (x.split(":") for x in a.files_at.split()))
    files = {str(r): n for r, n in files.items()}

    def row(what, rtt, d, s, ratio, goal, ok, rk):
        rows.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            what, rtt, d, s, "-" if ratio is None else "%.2fx" % ratio, goal, ok, rk))

    for key, what, goal0, goal in TREE:
        for rtt in rtts:
            d, s = med("%s_drive_%s" % (key, rtt)), med("%s_sshfs_%s" % (key, rtt))
            if d is None and s is None:
                continue
            g = goal0 if rtt == "0" else goal
            ratio = s / d if d and s else None
            where = "%s ms, %d files" % (rtt, files[rtt]) if goal else rtt + " ms"
            row(what, where, fmt(d, " s"), fmt(s, " s"), ratio, "≥ %gx" % g if g else "", met(ratio, g) if g else "",
                "%s / %s" % (rounds("%s_drive_%s" % (key, rtt)), rounds("%s_sshfs_%s" % (key, rtt))))
    for op, what in (("read", "sequential read %d MiB" % a.mib), ("write", "sequential write %d MiB, fsync" % a.mib)):
        for rtt in rtts:
            d, s, lib = med("%s_drive_%s" % (op, rtt)), med("%s_sshfs_%s" % (op, rtt)), med("lib%s_%s" % (op, rtt))
            if d is None:
                continue
            ratio = d / s if s else None
            rk = "%s / %s" % (rounds("%s_drive_%s" % (op, rtt)), rounds("%s_sshfs_%s" % (op, rtt)))
            if rtt == "0":
                row(what, "0 ms", fmt(d, " MB/s"), fmt(s, " MB/s"), ratio, "≥ 1x", met(ratio, 1.0), rk)
            else:
                share = d / lib if lib else None
                goal = "≥ %d%% of library (%s MB/s)" % (LIB_SHARE * 100, fmt(lib))
                row(what, rtt + " ms", fmt(d, " MB/s") + (" (%.0f%% of library)" % (share * 100) if share else ""),
                    fmt(s, " MB/s"), ratio, goal, met(share, LIB_SHARE), rk + "; library " + rounds("lib%s_%s" % (op, rtt)))
    for key, what in (("ls", "`ls -lR` with `/log` on"), ("cp", "`cp -r` with `/log` on")):
        for rtt in rtts:
            on, off = med("log%s_drive_%s" % (key, rtt)), med("%s_drive_%s" % (key, rtt))
            if on is None or off is None:
                continue
            slow = on / off
            rows.append("| %s | %s | %s (log off %s) | | %.2fx slower | ≤ %gx slower | %s | %s |" % (
                what, "%s ms, %d files" % (rtt, files[rtt]), fmt(on, " s"), fmt(off, " s"), slow, LOG_LIMIT, met(slow, LOG_LIMIT, above=False),
                rounds("log%s_drive_%s" % (key, rtt))))
    for key, what in CALLS + [("git", "git init/add/commit of 200 files, s")]:
        d, s = med(key + "_drive"), med(key + "_sshfs")
        if d is None:
            continue
        ratio = s / d if d and s else None
        row(what, "0 ms", fmt(d), fmt(s), ratio, "≥ 1x", met(ratio, 1.0),
            "%s / %s" % (rounds(key + "_drive"), rounds(key + "_sshfs")))
    idle = med("idle_rss_kb")
    if idle is not None:
        mb = idle * 1024 / 1e6
        rows.append("| idle RSS of `start /noui` (serving process; all of the instance %s) | 0 ms | %.1f MB | | | < %d MB | %s | %s kB |" % (
            fmt(med("idle_rss_all_kb") * 1024 / 1e6, " MB"), mb, IDLE_LIMIT_MB, "yes" if mb < IDLE_LIMIT_MB else "no",
            rounds("idle_rss_kb")))
        small, big = med("hwm_small_kb"), med("hwm_big_kb")
        rows.append("| peak RSS after %d MiB, then after %d MiB more written and read | 0 ms | %d kB, %d kB | | | flat (< %d kB more) | %s | |" % (
            a.mib, a.big_mib, small, big, FLAT_KB, "yes" if big - small < FLAT_KB else "no"))

    if rec.get("relay_direct"):
        print("Relay ceiling (OpenSSH `sftp get` of %d MiB): %s MB/s direct, %s MB/s through the relay at 0 ms." % (
            a.mib, fmt(med("relay_direct")), fmt(med("relay_relay"))))
        print()
    print("| workload | RTT | ferrodisk | sshfs | ratio | goal | met | rounds, ferrodisk / sshfs |")
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))

    if any(k.startswith("req_") for k in rec):
        print()
        print("SFTP requests (count mode), median per workload, and per file it handles:")
        print()
        print("| workload | RTT | ferrodisk | sshfs | ferrodisk per file | sshfs per file |")
        print("|---|---|---|---|---|---|")
        per_file = {"ls5000": 4950, "create": 100, "rmsmall": 100}
        keys = [(k, what, "_" + r, r + " ms", per_file.get(k, files[r])) for k, what, _, _ in TREE for r in rtts]
        keys += [("log" + k, what, "_" + r, r + " ms", files[r]) for k, what in (("ls", "`ls -lR`, log on"), ("cp", "`cp -r`, log on")) for r in rtts]
        keys += [("git", "git init/add/commit", "", "0 ms", 200)]
        for k, what, suffix, rtt, n in keys:
            d, s = med("req_%s_drive%s" % (k, suffix)), med("req_%s_sshfs%s" % (k, suffix))
            if d is None and s is None:
                continue
            per = lambda v: "-" if v is None else "%.2f" % (v / n)
            cnt = lambda v: "-" if v is None else "%d" % v
            print("| %s | %s | %s | %s | %s | %s |" % (what, rtt, cnt(d), cnt(s), per(d), per(s)))

if __name__ == "__main__":
    main()
