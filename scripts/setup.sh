#!/usr/bin/env bash
# Installs what building and testing Vorna needs on Debian 12, when it is missing.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev faketime python3 python3-aiosmtpd swaks dnsmasq-base)
# Packages whose install would start a system service: installed with every service start
# refused, since tests run the server programs themselves on private ports.
service_packages=(postfix dovecot-core dovecot-pop3d)
missing=()
missing_services=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${service_packages[@]}"; do installed "$p" || missing_services+=("$p"); done
sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_services[@]} -gt 0 ]; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missing_services[@]} -gt 0 ]; then
  echo "setup: installing ${missing_services[*]} (no service started)"
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  # A policy that refuses every start, in place only for this install; one already there
  # (container images ship one) is put back afterwards.
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [ -e "$policy" ]; then saved=$(mktemp); $sudo cp -p "$policy" "$saved"; fi
  restore() { if [ -n "$saved" ]; then $sudo mv "$saved" "$policy"; else $sudo rm -f "$policy"; fi; }
  trap restore EXIT
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing_services[@]}"
  restore
  trap - EXIT
fi
