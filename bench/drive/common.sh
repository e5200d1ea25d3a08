# Sourced by run.sh: the private sshd, the drive's profile, mounting the drive and sshfs, the
# latency relay, timing and the record of figures. Expects ROOT, FD, RELAY, COUNT to be set.

DIR=$(mktemp -d /tmp/fdbench-drive.XXXXXX)
chmod 755 "$DIR"
export XDG_CONFIG_HOME=$DIR/config XDG_STATE_HOME=$DIR/state XDG_RUNTIME_DIR=$DIR/run
export FERRODISK_DRIVES_DIR=$DIR/drives
mkdir -p "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$FERRODISK_DRIVES_DIR" "$DIR/srv" "$DIR/sshfs"
chmod 700 "$XDG_RUNTIME_DIR"
# Count mode: sftp-server logs every request it receives to sftp.log.
SUBSYSTEM=internal-sftp
[ "$COUNT" = 1 ] && SUBSYSTEM="/usr/lib/openssh/sftp-server -e -l DEBUG3 2>>$DIR/sftp.log"
SSHD=
. "$ROOT/bench/tools/sshd.sh"
RELAYPID=
INSTANCE=
cleanup() {
  set +e
  [ -n "${FD_BENCH_RECORDS:-}" ] && [ -f "$DIR/records" ] && cp "$DIR/records" "$FD_BENCH_RECORDS"
  mountpoint -q "$DIR/sshfs" && fusermount3 -u "$DIR/sshfs"
  if [ -n "$INSTANCE" ]; then
    "$FD" stop /profile:bench /silent >/dev/null 2>&1
    wait "$INSTANCE" 2>/dev/null
  fi
  # A drive whose process died leaves a dead mount that mountpoint cannot even stat.
  for m in "$FERRODISK_DRIVES_DIR"/*; do fusermount3 -u -z "$m" 2>/dev/null; done
  [ -n "$RELAYPID" ] && kill "$RELAYPID" 2>/dev/null && wait "$RELAYPID" 2>/dev/null
  [ -n "$SSHD" ] && kill "$SSHD" 2>/dev/null && wait "$SSHD" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'echo "stopped by a signal" >&2; exit 130' INT TERM HUP
bench_sshd_start || exit 1

die() { echo "bench: $*" >&2; exit 1; }

"$FD" new /profile:bench /server:127.0.0.1 /port:"$PORT" /login:"$ME" /key:"$DIR/userkey" \
  /serverkey:"$DIR/host_ed25519.pub" /root:"$DIR/srv" /letter:last /access:private /open:off /compression:off /silent >/dev/null

# The mounts. Both tools see the same server folder $DIR/srv; MNT is where it is mounted.
# The drive is online once the file $DIR/srv/MARK shows through it.
MNT=
MARK=online.mark
: > "$DIR/srv/$MARK"
mount_drive() {  # PORT [more switches for start, such as /log]; a second attempt when the first does not come online
  mount_drive_once "$@" && return
  echo "the drive did not come online; trying once more: $(tail -n 2 "$DIR/instance.out" | tr '\n' ' ')" >&2
  umount_drive
  mount_drive_once "$@" || { cat "$DIR/instance.out" >&2; die "the drive did not come online"; }
}
mount_drive_once() {  # PORT [switches]
  "$FD" set /profile:bench /port:"$1" /silent >/dev/null
  # Its own session: nothing the instance signals to its group reaches this script.
  setsid "$FD" start /profile:bench /noui /noexplore "${@:2}" >"$DIR/instance.out" 2>&1 & INSTANCE=$!
  MNT=
  for _ in $(seq 300); do
    for d in "$FERRODISK_DRIVES_DIR"/*/; do
      [ -f "$d/$MARK" ] && MNT="${d%/}" && break 2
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
  sshfs -p "$1" "${SSHO[@]}" -o BatchMode=yes "$ME@127.0.0.1:$DIR/srv" "$DIR/sshfs"
  MNT=$DIR/sshfs
}
umount_sshfs() { fusermount3 -u "$DIR/sshfs"; }
mount_tool() { if [ "$1" = drive ]; then mount_drive "${@:2}"; else mount_sshfs "$2"; fi; }
umount_tool() { if [ "$1" = drive ]; then umount_drive; else umount_sshfs; fi; }
# The pid of the process serving the drive: the one holding /dev/fuse among the instance's.
drive_pid() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$(readlink -f "$FD")" ] || continue
    ls -l "$p/fd" 2>/dev/null | grep -q /dev/fuse && { basename "$p"; return; }
  done
}

# The latency relay: P is the port to connect to (the server itself at 0 ms unless forced).
start_relay() {  # RTT [force]
  P=$PORT
  if [ "$1" -gt 0 ] || [ "${2:-}" = force ]; then
    P=$(freeport)
    case "$RELAY" in *.py) RUN=python3 ;; *) RUN= ;; esac
    $RUN "$RELAY" --listen 127.0.0.1:$P --target 127.0.0.1:$PORT --delay-ms "$(python3 -c "print($1/2)")" 2>/dev/null & RELAYPID=$!
    for _ in $(seq 50); do python3 -c "import socket;socket.create_connection(('127.0.0.1',$P),0.2)" 2>/dev/null && break; sleep 0.1; done
  fi
}
stop_relay() { if [ -n "$RELAYPID" ]; then kill "$RELAYPID"; wait "$RELAYPID" 2>/dev/null || true; RELAYPID=; fi; }

# Figures: one "key value" line each in $DIR/records; report.py takes the medians.
now() { date +%s.%N; }
# A value taken by $(...) inside the arguments would hide its command's failure: check it here.
record() {  # KEY VALUE
  [[ $2 =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "no figure for $1 (got '$2')"
  echo "$1 $2" >> "$DIR/records"
  echo "  $1 $2" >&2  # progress
}
# SFTP requests the server has seen so far (count mode).
requests() { [ "$COUNT" = 1 ] || { echo 0; return; }; grep -E 'debug[0-9]: request [0-9]+: ' "$DIR/sftp.log" | grep -vc ': sent ' || true; }
request_types() {  # FROM-COUNT NAME
  [ "$COUNT" = 1 ] || return 0
  echo "requests by type, $2: $(grep -E 'debug[0-9]: request [0-9]+: ' "$DIR/sftp.log" | grep -v ': sent ' | tail -n +$(($1 + 1)) |
    sed -E 's/.*request [0-9]+: ([a-z@.0-9-]+).*/\1/' | sort | uniq -c | tr '\n' ' ')" >&2
}
# Times one command: records KEY's seconds, and in count mode the SFTP requests it caused.
timed() {  # KEY command...
  local key=$1 n0 n1 t0 t1
  shift
  n0=$(requests); t0=$(now)
  "$@"
  t1=$(now)
  record "$key" "$(python3 -c "print('%.4f' % ($t1 - $t0))")"
  [ "$COUNT" = 1 ] || return 0
  # Closes the drive does not wait for reach the server's log a little later.
  sleep 1
  n1=$(requests)
  record "req_$key" "$((n1 - n0))"; request_types "$n0" "$key"
}
