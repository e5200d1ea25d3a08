#!/usr/bin/env bash
# Installs every Debian 12 package that Ferrodisk's build, the program and its test suite need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# Build toolchain and libraries.
BUILD_PKGS=(
  build-essential cmake pkg-config git
  libssh-dev libssl-dev libfuse3-dev fuse3 libpugixml-dev libidn2-dev libfmt-dev libargon2-dev
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  dpkg-dev
)

# Real peers the tests start on 127.0.0.1.
TEST_PKGS=(
  openssh-server openssh-client openssh-sftp-server sshpass netcat-openbsd curl
  proftpd-core proftpd-mod-crypto python3 python3-paramiko dante-server tinyproxy squid
  knockd softhsm2 opensc sshfs libpam-wrapper xvfb xauth xdotool xclip iptables util-linux iproute2 procps psmisc
  putty-tools dbus-daemon python3-dbus python3-gi rsync
  systemd desktop-file-utils groff-base man-db debootstrap
)

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Packages must not leave system daemons on their default ports.
  for svc in ssh proftpd squid tinyproxy danted knockd; do
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi

# sshd needs its privilege-separation folder.
[ -d /run/sshd ] || { mkdir -p -m 755 /run/sshd 2>/dev/null || sudo mkdir -p -m 755 /run/sshd; }
exit 0
