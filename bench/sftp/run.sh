#!/bin/bash
# Sequential 256 MiB read and write: this library vs OpenSSH's sftp client, same private sshd
# and cipher, direct and through the latency relay at 0, 10 and 40 ms added round trip (the relay
# at 0 ms shows what the relay itself lets through). Run by hand:
#   bench/sftp/run.sh [MiB] [channels] [rounds]
# Each link gets three lines per direction from the library: one channel ("ssh", 4 MiB calls),
# the file spread over [channels] SFTP channels ("ssh spread"), and the library's default
# choice ("ssh ours": its default channel count; reads stay on one channel when the OPEN round
# trip is short). Spread lines use 16 MiB calls (FD_BENCH_CALL_MIB).
# RTTS="direct 0 10 40" picks the links ("direct" bypasses the relay); sshfs (when installed and
# FUSE mounts are allowed) is measured on the same links with dd; SSHFS=0 leaves it out.
# BUILD picks the build folder (default build-bench-sftp).
# RELAY picks the latency relay: our C++ one (bench/tools, built here) by default, or a path
# to another with the same switches, e.g. RELAY=/work/shared/tools/latency_relay.py.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
MIB=${1:-256}
SESSIONS=${2:-4}
ROUNDS=${3:-1}
RTTS=${RTTS:-direct 0 10 40}
SSHFS=${SSHFS:-1}  # 0 leaves sshfs out
command -v sshfs >/dev/null || SSHFS=0
SSHFSPID=
BUILD=${BUILD:-$ROOT/build-bench-sftp}  # where the benchmark is built
BIN=$BUILD/bench_sftp
RELAY=${RELAY:-$BUILD/tools/latency_relay}
# Configured every time so new library files are picked up.
cmake -S "$HERE" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
if [[ $RELAY == *.py ]]; then RELAYCMD=(python3 "$RELAY"); else RELAYCMD=("$RELAY"); fi
DIR=$(mktemp -d /tmp/fdbench.XXXXXX)
SUBSYSTEM=internal-sftp
SSHD=
. "$ROOT/bench/tools/sshd.sh"
RELAYPID=
cleanup() {
  if [ -n "$SSHFSPID" ]; then fusermount3 -u "$DIR/mnt" 2>/dev/null; kill "$SSHFSPID" 2>/dev/null; wait "$SSHFSPID" 2>/dev/null || true; fi
  [ -n "$RELAYPID" ] && kill "$RELAYPID" 2>/dev/null && wait "$RELAYPID" 2>/dev/null || true
  [ -n "$SSHD" ] && { kill "$SSHD" 2>/dev/null; wait "$SSHD" 2>/dev/null || true; }
  rm -rf "$DIR"
}
trap cleanup EXIT
bench_sshd_start
head -c $((MIB << 20)) /dev/urandom > "$DIR/src"
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $MIB MiB, cipher $CIPHER, $(nproc) cores, relay ${RELAYCMD[*]}"
for ROUND in $(seq "$ROUNDS"); do
for RTT in $RTTS; do
  P=$PORT
  if [ "$RTT" != direct ]; then
    P=$(freeport)
    "${RELAYCMD[@]}" --listen 127.0.0.1:$P --target 127.0.0.1:$PORT --delay-ms $((RTT / 2)) 2>/dev/null & RELAYPID=$!
    for _ in $(seq 50); do python3 -c "import socket;socket.create_connection(('127.0.0.1',$P),0.2)" 2>/dev/null && break; sleep 0.1; done
  fi
  echo "## round $ROUND, rtt ${RTT} ms, load $(cut -d' ' -f1-3 /proc/loadavg)"
  for OP in read write; do
    if [ $OP = read ]; then F="$DIR/src"; else F="$DIR/dst"; fi
    for CH in 1 "$SESSIONS" auto; do
      "$BIN" ssh 127.0.0.1 "$P" "$ME" "$DIR/userkey" $OP "$MIB" "$F" "$CH"
    done
  done
  rm -f "$DIR/dst"
  for OP in get put; do
    if [ $OP = get ]; then CMD="get $DIR/src $DIR/got"; else CMD="put $DIR/src $DIR/put"; fi
    echo "$CMD" > "$DIR/batch"
    T0=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$DIR/time" sftp -q -b "$DIR/batch" -P "$P" "${SSHO[@]}" "$ME@127.0.0.1" >/dev/null
    T1=$(date +%s.%N)
    read -r U S < "$DIR/time"
    python3 -c "import sys; t=$T1-$T0; b=$MIB*1048576; print('openssh-sftp %s bytes=%d seconds=%.3f MB/s=%.1f cpu_s_per_GiB=%.2f' % ('$OP', b, t, b/t/1e6, ($U+$S)/(b/1073741824)))"
    rm -f "$DIR/got" "$DIR/put"
  done
  if [ "$SSHFS" = 1 ]; then
    # sshfs over the same link: dd through its mount, 1 MiB blocks; the write ends with close.
    mkdir -p "$DIR/mnt"
    sshfs -f -p "$P" -o IdentityFile="$DIR/userkey" -o IdentitiesOnly=yes -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o Ciphers=$CIPHER "$ME@127.0.0.1:$DIR" "$DIR/mnt" & SSHFSPID=$!
    for _ in $(seq 100); do mountpoint -q "$DIR/mnt" && break; sleep 0.1; done
    for OP in read write; do
      if [ $OP = read ]; then IN="$DIR/mnt/src"; OUT=/dev/null; else IN="$DIR/src"; OUT="$DIR/mnt/sshfs.out"; fi
      T0=$(date +%s.%N); dd if="$IN" of="$OUT" bs=1M status=none; T1=$(date +%s.%N)
      python3 -c "t=$T1-$T0; b=$MIB*1048576; print('sshfs %s bytes=%d seconds=%.3f MB/s=%.1f' % ('$OP', b, t, b/t/1e6))"
    done
    fusermount3 -u "$DIR/mnt"; wait "$SSHFSPID" 2>/dev/null || true; SSHFSPID=
    rm -f "$DIR/sshfs.out"
  fi
  if [ -n "$RELAYPID" ]; then kill "$RELAYPID"; wait "$RELAYPID" 2>/dev/null || true; RELAYPID=; fi
done
done
