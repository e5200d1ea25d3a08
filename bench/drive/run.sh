#!/bin/bash
# The drive against sshfs, side by side, on one private OpenSSH sshd (127.0.0.1, internal-sftp,
# cipher aes128-gcm@openssh.com for both): sequential read and write of 256 MiB at 0 and 10 ms
# added round trip (latency relay), ls -lR of a 5000-entry tree, 100 small creates, rm -rf of
# the created files, and the drive process's peak RSS while copying 1 GiB. Run by hand, as root
# or a user allowed to mount FUSE:
#   bench/drive/run.sh [repeats]            figures, median of [repeats] (default 3)
#   FD_BENCH_COUNT=1 bench/drive/run.sh 1   adds the SFTP requests per operation (server log)
# FERRODISK_BIN picks the binary (default: build-drive-rel/code/app/ferrodisk, built Release).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
REPEATS=${1:-3}
MIB=${FD_BENCH_MIB:-256}
BIG_MIB=${FD_BENCH_BIG_MIB:-1024}
RTTS=${FD_BENCH_RTTS:-"0 10"}
COUNT=${FD_BENCH_COUNT:-0}
RELAY=${RELAY:-/work/shared/tools/latency_relay.py}  # or the C++ one of bench/tools
FD=${FERRODISK_BIN:-$ROOT/build-drive-rel/code/app/ferrodisk}
if [ ! -x "$FD" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-drive-rel" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build-drive-rel" --target ferrodisk -j2 >/dev/null
fi
command -v sshfs >/dev/null || { echo "sshfs is not installed" >&2; exit 1; }

DIR=$(mktemp -d /tmp/fdbench-drive.XXXXXX)
chmod 755 "$DIR"
export XDG_CONFIG_HOME=$DIR/config XDG_STATE_HOME=$DIR/state XDG_RUNTIME_DIR=$DIR/run
export FERRODISK_DRIVES_DIR=$DIR/drives
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$FERRODISK_DRIVES_DIR" "$DIR/srv" "$DIR/sshfs"
chmod 700 "$XDG_RUNTIME_DIR"
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
PORT=$(freeport)
CIPHER=aes128-gcm@openssh.com
ssh-keygen -q -t ed25519 -N '' -f "$DIR/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$DIR/userkey"
cp "$DIR/userkey.pub" "$DIR/authorized_keys"; chmod 600 "$DIR/authorized_keys"
# Count mode: sftp-server logs every request it receives to sftp.log.
SUBSYSTEM=internal-sftp
[ "$COUNT" = 1 ] && SUBSYSTEM="/usr/lib/openssh/sftp-server -e -l DEBUG3 2>>$DIR/sftp.log"
cat > "$DIR/sshd_config" <<CFG
Port $PORT
ListenAddress 127.0.0.1
HostKey $DIR/host_ed25519
PidFile $DIR/sshd.pid
AuthorizedKeysFile $DIR/authorized_keys
StrictModes no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
Ciphers $CIPHER
Subsystem sftp $SUBSYSTEM
CFG
/usr/sbin/sshd -D -f "$DIR/sshd_config" -E "$DIR/sshd.log" & SSHD=$!
RELAYPID=
INSTANCE=
cleanup() {
  set +e
  mountpoint -q "$DIR/sshfs" && fusermount3 -u "$DIR/sshfs"
  if [ -n "$INSTANCE" ]; then
    "$FD" stop /profile:bench /silent >/dev/null 2>&1
    wait "$INSTANCE" 2>/dev/null
  fi
  # A drive whose process died leaves a dead mount that mountpoint cannot even stat.
  for m in "$FERRODISK_DRIVES_DIR"/*; do fusermount3 -u -z "$m" 2>/dev/null; done
  [ -n "$RELAYPID" ] && kill "$RELAYPID" 2>/dev/null && wait "$RELAYPID" 2>/dev/null
  kill "$SSHD" 2>/dev/null; wait "$SSHD" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'echo "stopped by a signal" >&2; exit 130' INT TERM HUP
for _ in $(seq 50); do grep -q "Server listening" "$DIR/sshd.log" 2>/dev/null && break; sleep 0.1; done
SSHO=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes
      -o IdentityFile="$DIR/userkey" -o Ciphers=$CIPHER)

# Data: a 256 MiB file to read on the server, its twin to write from, and a 5000-entry tree.
head -c $((MIB << 20)) /dev/urandom > "$DIR/src"
cp "$DIR/src" "$DIR/srv/read.bin"
for d in $(seq 1 50); do
  mkdir -p "$DIR/srv/tree/d$d"
  for f in $(seq 1 99); do echo "$d $f" > "$DIR/srv/tree/d$d/f$f"; done
done

"$FD" new /profile:bench /server:127.0.0.1 /port:"$PORT" /login:"$(id -un)" /key:"$DIR/userkey" \
  /serverkey:"$DIR/host_ed25519.pub" /root:"$DIR/srv" /letter:last /access:private /open:off /compression:off /silent >/dev/null

MNT=
mount_drive() {  # PORT; a second attempt when the first does not come online
  mount_drive_once "$1" && return
  echo "the drive did not come online; trying once more: $(tail -n 2 "$DIR/instance.out" | tr '\n' ' ')" >&2
  umount_drive
  mount_drive_once "$1" || { echo "the drive did not come online" >&2; cat "$DIR/instance.out" >&2; exit 1; }
}
mount_drive_once() {  # PORT
  "$FD" set /profile:bench /port:"$1" /silent >/dev/null
  # Its own session: nothing the instance signals to its group reaches this script.
  setsid "$FD" start /profile:bench /noui /noexplore >"$DIR/instance.out" 2>&1 & INSTANCE=$!
  MNT=
  for _ in $(seq 300); do
    for d in "$FERRODISK_DRIVES_DIR"/*/; do
      [ -f "$d/read.bin" ] && MNT="${d%/}" && break 2
    done
    sleep 0.1
  done
  [ -n "$MNT" ]
}
umount_drive() {
  "$FD" stop /profile:bench /silent >/dev/null 2>&1 || true
  wait "$INSTANCE" 2>/dev/null || true
  INSTANCE=
}
mount_sshfs() {  # PORT
  sshfs -p "$1" "${SSHO[@]}" -o BatchMode=yes "$(id -un)@127.0.0.1:$DIR/srv" "$DIR/sshfs"
  MNT=$DIR/sshfs
}
umount_sshfs() { fusermount3 -u "$DIR/sshfs"; }
mount_tool() { if [ "$1" = drive ]; then mount_drive "$2"; else mount_sshfs "$2"; fi; }
umount_tool() { if [ "$1" = drive ]; then umount_drive; else umount_sshfs; fi; }
# The pid of the process serving the drive: the one holding /dev/fuse among the instance's.
drive_pid() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$(readlink -f "$FD")" ] || continue
    ls -l "$p/fd" 2>/dev/null | grep -q /dev/fuse && { basename "$p"; return; }
  done
}

now() { date +%s.%N; }
secs() { python3 -c "print('%.3f' % ($2 - $1))"; }
median() { python3 -c "import statistics,sys; print('%.3f' % statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }
# SFTP requests the server has seen so far (count mode); by type into $DIR/types.<name>.
requests() { [ "$COUNT" = 1 ] || { echo 0; return; }; cat "$DIR/sftp.log" | grep -E 'debug[0-9]: request [0-9]+: ' | grep -vc ': sent ' || true; }
request_types() {  # FROM-COUNT NAME
  [ "$COUNT" = 1 ] || return 0
  cat "$DIR/sftp.log" | grep -E 'debug[0-9]: request [0-9]+: ' | grep -v ': sent ' | tail -n +$(($1 + 1)) |
    sed -E 's/.*request [0-9]+: ([a-z@.0-9-]+).*/\1/' | sort | uniq -c | tr '\n' ' ' > "$DIR/types.$2"
  echo "requests by type, $2: $(cat "$DIR/types.$2")" >&2
}

declare -A R
record() { R[$1]="${R[$1]:-} $2"; }  # key value

start_relay() {  # RTT -> sets P
  P=$PORT
  if [ "$1" -gt 0 ] || [ "${2:-}" = force ]; then
    P=$(freeport)
    case "$RELAY" in *.py) RUN=python3 ;; *) RUN= ;; esac
    $RUN "$RELAY" --listen 127.0.0.1:$P --target 127.0.0.1:$PORT --delay-ms "$(python3 -c "print($1/2)")" 2>/dev/null & RELAYPID=$!
    for _ in $(seq 50); do python3 -c "import socket;socket.create_connection(('127.0.0.1',$P),0.2)" 2>/dev/null && break; sleep 0.1; done
  fi
}
stop_relay() { if [ -n "$RELAYPID" ]; then kill "$RELAYPID"; wait "$RELAYPID" 2>/dev/null || true; RELAYPID=; fi; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $MIB MiB, cipher $CIPHER, $(nproc) cores, load:$(uptime | sed 's/.*load average://')"

# The relay's own ceiling: OpenSSH sftp get direct and through the relay at 0 ms.
for rep in $(seq "$REPEATS"); do
  for via in direct relay; do
    if [ $via = relay ]; then start_relay 0 force; else P=$PORT; fi
    echo "get $DIR/srv/read.bin $DIR/got" > "$DIR/batch"
    t0=$(now); sftp -q -b "$DIR/batch" -P "$P" "${SSHO[@]}" "$(id -un)@127.0.0.1" >/dev/null; t1=$(now)
    rm -f "$DIR/got"; stop_relay
    record "relay_$via" "$(python3 -c "print('%.1f' % ($MIB*1048576/($t1-$t0)/1e6))")"
  done
done

for rep in $(seq "$REPEATS"); do
  for RTT in $RTTS; do
    start_relay "$RTT"
    for tool in drive sshfs; do
      # Read on a fresh mount: nothing of the file is cached on this side.
      mount_tool $tool "$P"
      t0=$(now); dd if="$MNT/read.bin" of=/dev/null bs=1M status=none; t1=$(now)
      record "read_${tool}_$RTT" "$(python3 -c "print('%.1f' % ($MIB*1048576/($t1-$t0)/1e6))")"
      t0=$(now); dd if="$DIR/src" of="$MNT/write.bin" bs=1M conv=fsync status=none; t1=$(now)
      record "write_${tool}_$RTT" "$(python3 -c "print('%.1f' % ($MIB*1048576/($t1-$t0)/1e6))")"
      cmp -s "$DIR/src" "$DIR/srv/write.bin" || { echo "$tool: written file differs" >&2; exit 1; }
      rm -f "$DIR/srv/write.bin"
      umount_tool $tool
      # Listing and small files, each on a fresh mount.
      mount_tool $tool "$P"
      n0=$(requests); t0=$(now); ls -lR "$MNT/tree" >/dev/null; t1=$(now); n1=$(requests); request_types "$n0" "ls-$tool-$RTT"
      record "ls_${tool}_$RTT" "$(secs "$t0" "$t1")"; record "lsreq_${tool}_$RTT" "$((n1 - n0))"
      mkdir "$MNT/small"
      n0=$(requests); t0=$(now)
      for i in $(seq 1 100); do echo "small $i" > "$MNT/small/f$i"; done
      t1=$(now); n1=$(requests); request_types "$n0" "create-$tool-$RTT"
      record "create_${tool}_$RTT" "$(secs "$t0" "$t1")"; record "createreq_${tool}_$RTT" "$((n1 - n0))"
      [ "$(cat "$DIR/srv/small/f57")" = "small 57" ] || { echo "$tool: small file differs" >&2; exit 1; }
      n0=$(requests); t0=$(now); rm -rf "$MNT/small"; t1=$(now); n1=$(requests); request_types "$n0" "rm-$tool-$RTT"
      record "rm_${tool}_$RTT" "$(secs "$t0" "$t1")"; record "rmreq_${tool}_$RTT" "$((n1 - n0))"
      [ ! -e "$DIR/srv/small" ] || { echo "$tool: rm -rf left files" >&2; exit 1; }
      umount_tool $tool
    done
    stop_relay
  done
done

# Peak memory of the drive process: after 256 MiB and after 1 GiB more through the same mount.
head -c $((BIG_MIB << 20)) /dev/urandom > "$DIR/big"
mount_drive "$PORT"
pid=$(drive_pid)
cp "$DIR/src" "$MNT/mem1.bin"
hwm_small=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
cp "$DIR/big" "$MNT/mem2.bin"
cat "$MNT/mem2.bin" >/dev/null
hwm_big=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
cmp -s "$DIR/big" "$DIR/srv/mem2.bin" || { echo "drive: 1 GiB copy differs" >&2; exit 1; }
umount_drive

med() { read -r -a v <<<"${R[$1]:-}"; if [ ${#v[@]} -eq 0 ]; then echo "-"; else median "${v[@]}"; fi; }
echo
echo "relay ceiling (OpenSSH sftp get, MB/s): direct $(med relay_direct), through the relay at 0 ms $(med relay_relay)"
echo
echo "| RTT | measure | ferrodisk | sshfs |"
echo "|---|---|---|---|"
for RTT in $RTTS; do
  echo "| $RTT ms | read MB/s | $(med read_drive_$RTT) | $(med read_sshfs_$RTT) |"
  echo "| $RTT ms | write MB/s | $(med write_drive_$RTT) | $(med write_sshfs_$RTT) |"
  echo "| $RTT ms | ls -lR 5000 entries, s | $(med ls_drive_$RTT) | $(med ls_sshfs_$RTT) |"
  echo "| $RTT ms | 100 small creates, s | $(med create_drive_$RTT) | $(med create_sshfs_$RTT) |"
  echo "| $RTT ms | rm -rf of those 100, s | $(med rm_drive_$RTT) | $(med rm_sshfs_$RTT) |"
  if [ "$COUNT" = 1 ]; then
    echo "| $RTT ms | SFTP requests: ls -lR | $(med lsreq_drive_$RTT) | $(med lsreq_sshfs_$RTT) |"
    echo "| $RTT ms | SFTP requests: 100 creates | $(med createreq_drive_$RTT) | $(med createreq_sshfs_$RTT) |"
    echo "| $RTT ms | SFTP requests: rm -rf | $(med rmreq_drive_$RTT) | $(med rmreq_sshfs_$RTT) |"
  fi
done
echo
echo "drive peak RSS (VmHWM): after $MIB MiB written ${hwm_small} kB; after $BIG_MIB MiB more written and read ${hwm_big} kB"
echo "raw: $(for k in "${!R[@]}"; do printf '%s=[%s] ' "$k" "${R[$k]# }"; done)"
