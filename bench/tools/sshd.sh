# Sourced by the benchmarks: a private OpenSSH sshd on 127.0.0.1 for the current user with key
# login and one cipher for every client. Expects DIR (the run's temporary folder) and SUBSYSTEM
# (the sftp subsystem line). Sets PORT, CIPHER, ME, SSHD (the server's pid, for the caller's
# cleanup) and SSHO (options with which ssh, sftp and sshfs log in); returns once it listens.
# freeport prints a port that was free a moment ago (for the relays).
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

bench_sshd_start() {
  PORT=$(freeport)
  CIPHER=aes128-gcm@openssh.com
  ME=$(id -un)
  ssh-keygen -q -t ed25519 -N '' -f "$DIR/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -f "$DIR/userkey"
  cp "$DIR/userkey.pub" "$DIR/authorized_keys"; chmod 600 "$DIR/authorized_keys"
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
  SSHO=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes
        -o IdentityFile="$DIR/userkey" -o Ciphers=$CIPHER)
  local _
  for _ in $(seq 50); do grep -q "Server listening" "$DIR/sshd.log" 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: the private sshd did not start: $(tail -n 3 "$DIR/sshd.log" 2>/dev/null | tr '\n' ' ')" >&2
  return 1
}
