#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for building Korvex Helmsman; with
# --test also those for testing, with --fuzz those for the fuzz targets (clang and its
# libFuzzer and sanitizer runtimes). Does nothing when everything is there.
set -euo pipefail

with_test=false
with_fuzz=false
for arg in "$@"; do
  case "$arg" in
    --test) with_test=true ;;
    --fuzz) with_fuzz=true ;;
    *) echo "usage: $0 [--test] [--fuzz]" >&2; exit 2 ;;
  esac
done

# fonts-noto-color-emoji draws the status marks that begin the action log's lines
# (✅ ❌ 📡 🟢 🛡️ ...), which the stock fonts show as empty boxes.
packages=(cmake g++ make pkg-config ca-certificates
          libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libboost-dev
          libsecret-1-dev tcl8.6-dev tk8.6-dev tcl-dev tk-dev fonts-noto-color-emoji)
if $with_test; then
  packages+=(libgtest-dev libgmock-dev libcpp-httplib-dev openssl
             python3 python3-aiosmtpd xvfb xauth libx11-dev libxtst-dev dbus gnome-keyring gcr libglib2.0-bin locales
             libfontconfig-dev)
fi
if $with_fuzz; then
  packages+=(clang libclang-rt-14-dev locales)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
fi

if $with_test || $with_fuzz; then
  # One comma-decimal locale, to show that numbers do not follow the process locale.
  if ! locale -a 2>/dev/null | grep -qi '^it_IT\.utf-\?8$'; then
    localedef -i it_IT -f UTF-8 it_IT.UTF-8 || true
  fi
fi
