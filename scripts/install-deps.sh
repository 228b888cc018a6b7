#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for building Korvex Helmsman; with
# --test also those for testing, with --fuzz those for the fuzz targets (clang and its
# libFuzzer and sanitizer runtimes). Does nothing when everything is there.
#
# It runs as the desktop user. What needs root (apt-get, and the test locale) runs
# directly when it is root, else through one sudo call, which may ask for the password
# once on the terminal. When it is neither root nor able to use sudo, it prints the
# apt-get install command to run as root and exits 1, having installed nothing.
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

# One comma-decimal locale, to show that numbers do not follow the process locale.
need_locale=false
if ($with_test || $with_fuzz) && ! locale -a 2>/dev/null | grep -qi '^it_IT\.utf-\?8$'; then
  need_locale=true
fi

if ((${#missing[@]} == 0)) && ! $need_locale; then
  exit 0
fi

# Everything that needs root, as one script; the missing packages are its arguments.
root_work='set -e'
if ((${#missing[@]})); then
  root_work+='
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$@"'
fi
if $need_locale; then
  root_work+='
localedef -i it_IT -f UTF-8 it_IT.UTF-8 || true'
fi
announce() {
  if ((${#missing[@]})); then echo "Installing: ${missing[*]}"; fi
}

if [[ "$(id -u)" == 0 ]]; then
  announce
  sh -c "$root_work" install-deps "${missing[@]}"
  exit 0
fi

# sudo can be used when it needs no password now, or when it can ask for one on the
# terminal this runs from.
if command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || (: </dev/tty) 2>/dev/null; }; then
  announce
  echo "install-deps.sh: not root, so this runs through sudo (it may ask for your password)"
  if sudo sh -c "$root_work" install-deps "${missing[@]}"; then
    exit 0
  fi
  echo "install-deps.sh: the installation through sudo failed" >&2
fi

if ((${#missing[@]})); then
  echo "install-deps.sh: packages are missing, and installing them needs root (sudo cannot be used here)." >&2
  echo "Nothing was installed. Run this command as root, then this again:" >&2
  echo "apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "install-deps.sh: the it_IT.UTF-8 locale is missing and making it needs root; the tests that use it are skipped." >&2
