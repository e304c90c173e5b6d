#!/usr/bin/env bash
# Installs what building and testing Vorna needs on Debian 12, when it is missing.
# Servers the tests run themselves (Postfix's smtp-sink, Dovecot) are installed without
# starting any service.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev libpsl-dev publicsuffix faketime python3 python3-aiosmtpd
          python3-dkim python3-nacl python3-dnspython dnsmasq-base iproute2 man-db
          dpkg-dev lintian)
packages+=(libmicrohttpd-dev libgmime-3.0-dev libsqlite3-dev chromium chromium-driver python3-selenium)
service_packages=(postfix dovecot-core dovecot-pop3d dovecot-submissiond opendkim)
missing=()
for p in "${packages[@]}" "${service_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Postfix is wanted for its tools only: no mail system is configured.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  # A policy-rc.d that exits 101 tells the packages' scripts not to start their services;
  # one already there is put back afterwards.
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [ -e "$policy" ]; then saved="$(mktemp)"; $sudo cp -p "$policy" "$saved"; fi
  restore_policy() {
    if [ -n "$saved" ]; then $sudo cp -p "$saved" "$policy"; rm -f "$saved"; else $sudo rm -f "$policy"; fi
  }
  trap restore_policy EXIT
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
