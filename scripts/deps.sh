#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12; does nothing when all of it
# is already there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libsdl2-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libsqlite3-dev
  clang libclang-rt-14-dev
  python3 python3-cryptography
  socat
  telnet inetutils-telnetd
  curl lftp tftp-hpa tftpd-hpa vsftpd
  chrony
  xinetd
  iproute2
  tcl
  lua5.4
  srecord binutils
  xvfb
  xdotool
  x11-apps
  vncsnapshot xtightvncviewer libjpeg-turbo-progs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # The FTP and TFTP daemons are test peers only, started by the tests on high ports: their
  # packages must not start a service on 21 or 69 while installing. The same holds for chrony,
  # whose daemon would otherwise take port 123 and discipline the machine's clock, and for
  # xinetd, whose time service the tests run themselves on a high port.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
