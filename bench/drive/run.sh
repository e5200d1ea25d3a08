#!/bin/bash
# The drive against sshfs, side by side on one private OpenSSH sshd, at each added round trip
# (latency relay of bench/tools); see README.md beside this file for the workloads. By hand, as
# root or a user allowed to mount FUSE:
#   bench/drive/run.sh [repeats]                       every workload, median of [repeats] (3)
#   FD_BENCH_WORKLOADS="cp tar" FD_BENCH_RTTS=10 bench/drive/run.sh 1   a subset
#   FD_BENCH_COUNT=1 bench/drive/run.sh 1              SFTP requests per workload (server log)
# FERRODISK_BIN picks the binary (default: build-drive-rel/code/app/ferrodisk, built Release).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
REPEATS=${1:-3}
ALL="ls find cp tar rm seq busy log calls git mem ls5000 create relay"
WORKLOADS=${FD_BENCH_WORKLOADS:-$ALL}
RTTS=${FD_BENCH_RTTS:-"0 10 40"}
MIB=${FD_BENCH_MIB:-128}
BIG_MIB=${FD_BENCH_BIG_MIB:-1024}
# The tree: 400 files at 0 ms; a quarter of that with latency, where every round trip a tool
# waits per file costs 16 s over 400 files at 40 ms and a full run would take an hour.
FILES=${FD_BENCH_FILES:-400}
LAT_FILES=${FD_BENCH_LATENCY_FILES:-100}
files_at() { if [ "$1" = 0 ]; then echo "$FILES"; else echo "$LAT_FILES"; fi; }
LOG_RTTS=${FD_BENCH_LOG_RTTS:-0}  # the log costs CPU per request: 0 ms shows it best
COUNT=${FD_BENCH_COUNT:-0}
TOOLS=${FD_BENCH_TOOLS:-drive sshfs}  # "drive" alone for a quick look at the drive's own figures
BENCH_BUILD=${FD_BENCH_SFTP_BUILD:-$ROOT/build-bench-sftp}  # the library's benchmark and the relay
RELAY=${RELAY:-$BENCH_BUILD/tools/latency_relay}
FD=${FERRODISK_BIN:-$ROOT/build-drive-rel/code/app/ferrodisk}
for w in $WORKLOADS; do [[ " $ALL " == *" $w "* ]] || { echo "unknown workload $w (known: $ALL)" >&2; exit 2; }; done
want() { [[ " $WORKLOADS " == *" $1 "* ]]; }
[[ " $TOOLS " == *" drive "* ]] || WORKLOADS=$(echo " $WORKLOADS " | sed 's/ log / /; s/ mem / /')

# Built every time (nothing to do when it is current), so a run never measures an older binary.
if [ -z "${FERRODISK_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-drive-rel" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build-drive-rel" --target ferrodisk -j2 >/dev/null
fi
# The relay, and the library's own benchmark when the sequential workload runs; configured every
# time so new library files are picked up.
if [ ! -x "$RELAY" ] || want seq; then
  cmake -S "$ROOT/bench/sftp" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  if want seq; then cmake --build "$BENCH_BUILD" -j2 >/dev/null
  else cmake --build "$BENCH_BUILD" --target latency_relay -j2 >/dev/null; fi
fi
command -v sshfs >/dev/null || { echo "sshfs is not installed" >&2; exit 1; }
command -v git >/dev/null || { echo "git is not installed" >&2; exit 1; }

. "$HERE/common.sh"

# Data: the trees of small files (and their tarballs), built here from a seed, 60 folders per
# 400 files; their copies on the server, one per workload so that no workload finds another's
# in a cache; the sequential file.
SIZES=$(for r in $RTTS; do files_at "$r"; done | sort -un)
for n in $SIZES; do
  python3 "$HERE/maketree.py" "$DIR/tree$n" --files "$n" --folders $(((n * 3 + 19) / 20))
  tar cf "$DIR/tree$n.tar" -C "$DIR/tree$n" .
  for w in ls find cp logls logcp; do mkdir -p "$DIR/srv/t$n"; cp -a "$DIR/tree$n" "$DIR/srv/t$n/$w"; done
done
head -c $((MIB << 20)) /dev/urandom > "$DIR/src"
cp "$DIR/src" "$DIR/srv/read.bin"
if want busy; then
  # Small files to read with the drive idle and while a large file is read; a large file of
  # its own, so that the sequential figures never come from the kernel's cache.
  for d in busyq busyb; do
    mkdir -p "$DIR/srv/$d"
    for i in $(seq 1 20); do head -c $((1000 + i * 150)) /dev/urandom > "$DIR/srv/$d/f$i"; done
  done
  cp "$DIR/src" "$DIR/srv/busy.bin"
fi
gcc -O2 -o "$DIR/calls" "$HERE/calls.c"
mkdir -p "$DIR/srv/calls"
python3 "$HERE/maketree.py" "$DIR/srv/calls/d200" --files 200 --folders 1 --seed 1
python3 "$HERE/maketree.py" "$DIR/srv/git" --files 200 --folders 20 --seed 2
SMALL=$(cd "$DIR/srv/calls/d200" && ls | head -n 1)
# The earlier measures' tree: 50 folders of 99 one-line files.
if want ls5000; then
  python3 -c "
import os, sys
for d in range(1, 51):
    os.makedirs('%s/d%d' % (sys.argv[1], d))
    for f in range(1, 100):
        open('%s/d%d/f%d' % (sys.argv[1], d, f), 'w').write('%d %d\\n' % (d, f))" "$DIR/srv/big5000"
fi
same_tree() {  # A B: equal names and bytes, else the figure is invalid
  diff -r -q "$1" "$2" >&2 || die "$2 differs from $1: the figure is invalid"
}
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@localhost GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@localhost

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$ROOT" rev-parse --short HEAD), tree $FILES files at 0 ms and $LAT_FILES with latency, $MIB MiB, RTTs $RTTS, workloads: $WORKLOADS"
echo "# $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
t_start=$(now)

# The tree workloads and sequential transfers of one tool on one mount, at one round trip.
# Each workload has its own copy of the tree, so each starts with nothing cached.
tree_workloads() {  # TOOL RTT
  local tool=$1 rtt=$2 n
  n=$(files_at "$rtt")
  local tree=$DIR/tree$n t=t$n
  if want ls; then timed "ls_${tool}_$rtt" ls -lR "$MNT/$t/ls" >/dev/null; fi
  if want find; then timed "find_${tool}_$rtt" find "$MNT/$t/find" >/dev/null; fi
  if want cp; then
    timed "cp_${tool}_$rtt" cp -r "$MNT/$t/cp" "$DIR/out"
    same_tree "$tree" "$DIR/out"; rm -rf "$DIR/out"
  fi
  if want tar; then
    mkdir "$MNT/unpack"
    timed "tar_${tool}_$rtt" tar --no-same-owner -xf "$tree.tar" -C "$MNT/unpack"
    same_tree "$tree" "$DIR/srv/unpack"; rm -rf "$DIR/srv/unpack"
  fi
  if want rm; then
    cp -a "$tree" "$DIR/srv/rm"
    timed "rm_${tool}_$rtt" rm -rf "$MNT/rm"
    [ ! -e "$DIR/srv/rm" ] || die "$tool: rm -rf left files on the server"
  fi
  if want ls5000; then timed "ls5000_${tool}_$rtt" ls -lR "$MNT/big5000" >/dev/null; fi
  if want create; then
    mkdir "$MNT/small"
    timed "create_${tool}_$rtt" create_small "$MNT/small"
    [ "$(cat "$DIR/srv/small/f57")" = "small 57" ] || die "$tool: a small file differs"
    timed "rmsmall_${tool}_$rtt" rm -rf "$MNT/small"
    [ ! -e "$DIR/srv/small" ] || die "$tool: rm -rf left small files"
  fi
  if want seq; then
    local t0 t1
    t0=$(now); dd if="$MNT/read.bin" of=/dev/null bs=1M status=none; t1=$(now)
    record "read_${tool}_$rtt" "$(python3 -c "print('%.1f' % ($MIB*1048576/($t1-$t0)/1e6))")"
    t0=$(now); dd if="$DIR/src" of="$MNT/write.bin" bs=1M conv=fsync status=none; t1=$(now)
    record "write_${tool}_$rtt" "$(python3 -c "print('%.1f' % ($MIB*1048576/($t1-$t0)/1e6))")"
    cmp -s "$DIR/src" "$DIR/srv/write.bin" || die "$tool: the written file differs"
    rm -f "$DIR/srv/write.bin"
  fi
  if want busy; then busy_workload "$tool" "$rtt"; fi
}

# 20 small files read (listing, then each opened and read) with the mount otherwise idle, then
# 20 others while another program reads a large file: what a program waits while the drive
# moves a large file for another.
busy_workload() {  # TOOL RTT
  local dd rchar
  timed "quiet_$1_$2" sh -c "cat '$MNT'/busyq/* >/dev/null"
  dd if="$MNT/busy.bin" of=/dev/null bs=1M status=none &
  dd=$!
  # Once it reads in earnest (or has already ended).
  while kill -0 "$dd" 2>/dev/null; do
    rchar=$(awk '/^rchar/ {print $2}' "/proc/$dd/io" 2>/dev/null || echo 0)
    [ "${rchar:-0}" -lt $((4 << 20)) ] || break
    sleep 0.01
  done
  timed "busy_$1_$2" sh -c "cat '$MNT'/busyb/* >/dev/null"
  kill -0 "$dd" 2>/dev/null || echo "bench: $1 at $2 ms: the large read ended before the small files were read" >&2
  wait "$dd" || die "$1: the large read failed"
}

create_small() { for i in $(seq 1 100); do echo "small $i" > "$1/f$i"; done; }

# What the relay itself lets through: OpenSSH sftp get of the sequential file, direct and
# through the relay at 0 ms.
relay_ceiling() {
  local via t0 t1
  for via in direct relay; do
    if [ $via = relay ]; then start_relay 0 force; else P=$PORT; fi
    echo "get $DIR/srv/read.bin $DIR/got" > "$DIR/batch"
    t0=$(now); sftp -q -b "$DIR/batch" -P "$P" "${SSHO[@]}" "$ME@127.0.0.1" >/dev/null; t1=$(now)
    cmp -s "$DIR/src" "$DIR/got" || die "sftp get through the $via link differs"
    rm -f "$DIR/got"; stop_relay
    record "relay_$via" "$(python3 -c "print('%.1f' % ($MIB*1048576/($t1-$t0)/1e6))")"
  done
}

# The library alone over the same link (bench/sftp, its default channel choice).
library_rates() {  # RTT
  local op out
  for op in read write; do
    out=$("$BENCH_BUILD/bench_sftp" ssh 127.0.0.1 "$P" "$ME" "$DIR/userkey" $op "$MIB" "$DIR/srv/lib.$op" auto) ||
      die "bench_sftp $op failed"
    record "lib${op}_$1" "$(echo "$out" | sed -E 's/.*MB\/s=([0-9.]+).*/\1/')"
  done
  cmp -s <(head -c $((MIB << 20)) "$DIR/srv/lib.write") <(head -c $((MIB << 20)) /dev/zero | tr '\0' 'Z') || die "library: written file differs"
  rm -f "$DIR/srv/lib.write"
}
if want seq; then head -c $((MIB << 20)) /dev/urandom > "$DIR/srv/lib.read"; fi

for rep in $(seq "$REPEATS"); do
  if want relay; then relay_ceiling; fi
  for RTT in $RTTS; do
    start_relay "$RTT"
    # Odd rounds start with the drive, even ones with sshfs: a load that changes within a
    # round favours neither.
    order=$TOOLS
    if [ $((rep % 2)) = 0 ]; then order=$(echo "$TOOLS" | tr ' ' '\n' | tac | tr '\n' ' '); fi
    for tool in $order; do
      mount_tool $tool "$P"
      tree_workloads $tool "$RTT"
      umount_tool $tool
    done
    if want log && [[ " $LOG_RTTS " == *" $RTT "* ]]; then
      # The same listing and copy with the drive's log on.
      t=t$(files_at "$RTT")
      mount_drive "$P" /log
      timed "logls_drive_$RTT" ls -lR "$MNT/$t/logls" >/dev/null
      timed "logcp_drive_$RTT" cp -r "$MNT/$t/logcp" "$DIR/out"
      same_tree "$DIR/tree$(files_at "$RTT")" "$DIR/out"; rm -rf "$DIR/out"
      umount_drive
      [ -n "$(find "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" -name '*.log' -size +0 2>/dev/null)" ] || die "/log wrote no log"
      find "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" -name '*.log' -delete
      want ls || { mount_drive "$P"; timed "ls_drive_$RTT" ls -lR "$MNT/$t/ls" >/dev/null; umount_drive; }
      want cp || { mount_drive "$P"; timed "cp_drive_$RTT" cp -r "$MNT/$t/cp" "$DIR/out"; rm -rf "$DIR/out"; umount_drive; }
    fi
    if want seq; then library_rates "$RTT"; fi
    stop_relay
  done
  # Single calls and a git commit, at 0 ms (no relay).
  for tool in $TOOLS; do
    if want calls; then
      mount_tool $tool "$PORT"
      # First the stats after a listing, while the kernel has seen none of the names.
      record "callstat_$tool" "$("$DIR/calls" stat "$MNT/calls/d200" 200)"
      record "callread_$tool" "$("$DIR/calls" read "$MNT/calls/d200/$SMALL" 2000)"
      for op in list lslong; do
        record "call${op}_$tool" "$("$DIR/calls" $op "$MNT/calls/d200" 200)"
      done
      umount_tool $tool
    fi
    if want git; then
      mount_tool $tool "$PORT"
      timed "git_$tool" sh -c "cd '$MNT/git' && git init -q && git add -A && git commit -q -m bench"
      [ "$(git -C "$DIR/srv/git" ls-files | wc -l)" = 200 ] || die "$tool: git did not commit 200 files"
      git -C "$DIR/srv/git" fsck --no-progress >/dev/null || die "$tool: the repository written through the mount is damaged"
      umount_tool $tool
      rm -rf "$DIR/srv/git/.git"
    fi
  done
done

if want mem; then
  # Memory of the process serving the drive: idle once mounted, then the peak after MIB and
  # after BIG_MIB more written and read back through the same mount.
  head -c $((BIG_MIB << 20)) /dev/urandom > "$DIR/big"
  mount_drive "$PORT"
  pid=$(drive_pid)
  [ -n "$pid" ] || die "no process holds the drive's /dev/fuse"
  sleep 3  # let the start settle: the figure is the resting size
  record idle_rss_kb "$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
  record idle_rss_all_kb "$(for p in $(pgrep -s "$(ps -o sid= -p "$INSTANCE")"); do awk '/VmRSS/ {print $2}' "/proc/$p/status"; done | awk '{s+=$1} END {print s}')"
  cp "$DIR/src" "$MNT/mem1.bin"
  record hwm_small_kb "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")"
  cp "$DIR/big" "$MNT/mem2.bin"
  cat "$MNT/mem2.bin" >/dev/null
  record hwm_big_kb "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")"
  cmp -s "$DIR/big" "$DIR/srv/mem2.bin" || die "drive: the $BIG_MIB MiB copy differs"
  umount_drive
  rm -f "$DIR/big" "$DIR/srv/mem1.bin" "$DIR/srv/mem2.bin"
fi

echo "# took $(python3 -c "print('%.0f' % ($(now) - $t_start))") s, load at the end:$(uptime | sed 's/.*load average://')"
echo
python3 "$HERE/report.py" "$DIR/records" --rtts "$RTTS" --files-at "$(for r in $RTTS; do echo -n "$r:$(files_at "$r") "; done)" --mib "$MIB" --big-mib "$BIG_MIB"
exit 0
