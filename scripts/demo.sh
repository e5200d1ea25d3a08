#!/usr/bin/env bash
# Ferrodisk's main job in one command: installs and builds what is missing, starts a throwaway
# OpenSSH server on 127.0.0.1 serving a small sample folder, creates the "demo" profile, maps the
# folder as a drive with `ferrodisk start /profile:demo /noui` and lists it.
# Stop it with:  <build>/code/app/ferrodisk stop /profile:demo   (the sshd goes with it)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FERRODISK_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/install-deps.sh"
if [ ! -x "$BUILD/code/app/ferrodisk" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$BUILD" --target ferrodisk -j"$(nproc)"
fi
FD="$BUILD/code/app/ferrodisk"

DEMO="${FERRODISK_DEMO_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/ferrodisk-demo}"
mkdir -p "$DEMO/sample/docs"
chmod 700 "$DEMO"
# A small sample folder to serve.
echo "Hello from the demo SFTP server." > "$DEMO/sample/hello.txt"
printf 'line %s\n' $(seq 1 20) > "$DEMO/sample/docs/numbers.txt"

# A throwaway sshd: its own keys, key login for this user only, 127.0.0.1 and a free port.
[ -f "$DEMO/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -f "$DEMO/host_ed25519"
[ -f "$DEMO/userkey" ] || ssh-keygen -q -t ed25519 -N '' -f "$DEMO/userkey"
cp "$DEMO/userkey.pub" "$DEMO/authorized_keys"
chmod 600 "$DEMO/authorized_keys"
if [ -f "$DEMO/sshd.pid" ] && kill -0 "$(cat "$DEMO/sshd.pid")" 2>/dev/null; then
  kill "$(cat "$DEMO/sshd.pid")" || true
  sleep 0.5
fi
PORT="$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')"
cat > "$DEMO/sshd_config" <<CFG
Port $PORT
ListenAddress 127.0.0.1
HostKey $DEMO/host_ed25519
PidFile $DEMO/sshd.pid
AuthorizedKeysFile $DEMO/authorized_keys
StrictModes no
PubkeyAuthentication yes
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
LogLevel VERBOSE
CFG
/usr/sbin/sshd -f "$DEMO/sshd_config" -E "$DEMO/sshd.log"   # daemonizes; pid in sshd.pid
for _ in $(seq 50); do grep -q "Server listening" "$DEMO/sshd.log" 2>/dev/null && break; sleep 0.1; done

# The "demo" profile: this server, its host key trusted, the sample folder as the drive's root.
"$FD" stop /profile:demo /silent || true
"$FD" delete /profile:demo /silent >/dev/null 2>&1 || true
"$FD" new /profile:demo /server:127.0.0.1 /port:"$PORT" /login:"$(id -un)" /key:"$DEMO/userkey" \
  /serverkey:"$DEMO/host_ed25519.pub" /root:"$DEMO/sample" /letter:last /open:off /silent

# The profile instance runs on in the background (offscreen without a display) and ends the
# sshd when it ends. No /log here: logging every request slows the drive down; add it only to
# diagnose a problem.
(
  "$FD" start /profile:demo /noui /noexplore > "$DEMO/instance.out" 2>&1 || true
  kill "$(cat "$DEMO/sshd.pid")" 2>/dev/null || true
) > /dev/null 2>&1 &   # not holding the script's output open: `demo.sh | tee` ends with the script
DRIVES="${FERRODISK_DRIVES_DIR:-$HOME/Drives}"
for _ in $(seq 150); do
  for d in "$DRIVES"/*/; do
    [ -f "$d/hello.txt" ] && DRIVE="${d%/}" && break 2
  done
  sleep 0.2
done
if [ -z "${DRIVE:-}" ]; then
  echo "The drive did not come online; see $DEMO/instance.out and the log" >&2
  "$FD" stop /profile:demo /silent || true
  exit 1
fi
echo "The sample folder is mounted at $DRIVE:"
ls -lR "$DRIVE"
echo
echo "Stop it with:  $FD stop /profile:demo"
