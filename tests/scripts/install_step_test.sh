#!/usr/bin/env bash
# scripts/run.sh runs as the desktop user and asks for root only to install what is
# missing: as root the installer calls apt-get itself, as a user through one sudo call
# (which may ask for the password on a terminal), and as a user who cannot use sudo it
# prints the one apt-get install command to run as root and stops, having installed and
# built nothing. The program always runs as the user who started run.sh.
#
# It runs a copy of run.sh and install-deps.sh with a PATH of stubs only: id, sudo,
# apt-get, dpkg-query, locale, localedef and cmake record what they were asked and do
# nothing, and the "program" records who ran it. Nothing is installed or built.
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bin" "$work/sudo_bin"
cp "$repo/scripts/run.sh" "$repo/scripts/install-deps.sh" "$work/scripts/"
record="$work/record"

# The real tools the two scripts and the stubs use; everything else comes from a stub.
for tool in bash sh dirname grep nproc timeout env; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
stub() {  # stub <folder> <name> <body>
  printf '#!%s\n%s\n' "$(command -v bash)" "$3" >"$1/$2"
  chmod +x "$1/$2"
}
# As whom a command runs: STUB_UID, which sudo turns into 0.
stub "$work/bin" id '[[ "$1" == "-u" ]] && echo "$STUB_UID"'
# Every package is missing unless STUB_INSTALLED=all.
stub "$work/bin" dpkg-query '[[ "${STUB_INSTALLED:-}" == all ]] && echo "install ok installed"'
stub "$work/bin" locale 'echo C; echo C.utf8; [[ "${STUB_LOCALE:-}" == yes ]] && echo it_IT.utf8; true'
stub "$work/bin" apt-get 'echo "apt-get uid=$STUB_UID $*" >>"$STUB_RECORD"'
stub "$work/bin" localedef 'echo "localedef uid=$STUB_UID $*" >>"$STUB_RECORD"'
stub "$work/bin" cmake 'echo "cmake uid=$STUB_UID ${1:-}" >>"$STUB_RECORD"'
mkdir -p "$work/build-release/app"
stub "$work/build-release/app" korvex_helmsman 'echo "program uid=$STUB_UID" >>"$STUB_RECORD"'
# STUB_SUDO: "free" (no password needed), "password" (asks for one, which it gets) or
# "refused" (the user may not use sudo: it asks, then refuses).
stub "$work/sudo_bin" sudo '
if [[ "$1" == "-n" ]]; then [[ "$STUB_SUDO" == free ]]; exit; fi
echo "sudo uid=$STUB_UID" >>"$STUB_RECORD"
[[ "$STUB_SUDO" == refused ]] && { echo "$USER is not in the sudoers file." >&2; exit 1; }
STUB_UID=0 exec "$@"'

failures=0
# expect <label> <status> <what the stubs recorded, one entry a line> <printed line or ""> --
#        <terminal|none> <run.sh|install-deps.sh [args]> -- <environment>
expect() {
  local label="$1" want_status="$2" want_record="$3" want_line="$4"
  shift 5
  local terminal="$1"
  shift
  local -a command=()
  while [[ "$1" != -- ]]; do command+=("$1"); shift; done
  shift
  rm -f "$record"
  : >"$record"
  local -a run=(env -i "HOME=$work" "USER=someone" "DISPLAY=:0" "STUB_RECORD=$record" "$@"
                bash "$work/scripts/${command[0]}" "${command[@]:1}")
  local out status
  if [[ "$terminal" == terminal ]]; then
    # A terminal of its own, where sudo could ask for the password.
    out="$(script -qec "$(printf '%q ' "${run[@]}")" /dev/null </dev/null 2>&1)"
  else
    # No controlling terminal at all.
    out="$(setsid -w "${run[@]}" </dev/null 2>&1)"
  fi
  status=$?
  local got_record
  got_record="$(cat "$record")"
  local ok=true
  [[ "$status" == "$want_status" ]] || ok=false
  [[ "$got_record" == "$want_record" ]] || ok=false
  if [[ -n "$want_line" ]]; then
    local lines
    lines="$(grep -c '^apt-get' <<<"${out//$'\r'/}")"
    grep -qxF "$want_line" <<<"${out//$'\r'/}" && [[ "$lines" == 1 ]] || ok=false
  fi
  if $ok; then
    echo "ok   $label"
  else
    echo "FAIL $label: status $status (want $want_status)"
    echo "  recorded:"; sed 's/^/    /' <<<"$got_record"
    echo "  wanted:"; sed 's/^/    /' <<<"$want_record"
    echo "  output:"; sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  fi
}

user_path="PATH=$work/bin"
sudo_path="PATH=$work/sudo_bin:$work/bin"
build=$'cmake uid=1000 -S\ncmake uid=1000 --build\nprogram uid=1000'
packages="cmake g++ make pkg-config ca-certificates libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libboost-dev"
packages+=" libsecret-1-dev tcl8.6-dev tk8.6-dev tcl-dev tk-dev fonts-noto-color-emoji"
install=$'apt-get uid=0 -o DPkg::Lock::Timeout=600 update -qq\napt-get uid=0 -o DPkg::Lock::Timeout=600 install -y -qq '"$packages"
root_line="apt-get install -y $packages"

expect "as root: apt-get itself, then the build" 0 \
  "${install}"$'\ncmake uid=0 -S\ncmake uid=0 --build\nprogram uid=0' "" -- \
  none run.sh -- "$user_path" STUB_UID=0
expect "as root with sudo there: apt-get itself all the same" 0 \
  "${install}"$'\ncmake uid=0 -S\ncmake uid=0 --build\nprogram uid=0' "" -- \
  none run.sh -- "$sudo_path" STUB_UID=0 STUB_SUDO=free
expect "a user whose sudo needs no password: one sudo call, the program as the user" 0 \
  "sudo uid=1000"$'\n'"${install}"$'\n'"$build" "" -- \
  none run.sh -- "$sudo_path" STUB_UID=1000 STUB_SUDO=free
expect "a user whose sudo asks for the password on the terminal: asked once" 0 \
  "sudo uid=1000"$'\n'"${install}"$'\n'"$build" "" -- \
  terminal run.sh -- "$sudo_path" STUB_UID=1000 STUB_SUDO=password
expect "a user whose sudo needs a password, without a terminal to ask on" 1 "" "$root_line" -- \
  none run.sh -- "$sudo_path" STUB_UID=1000 STUB_SUDO=password
expect "a user sudo refuses" 1 "sudo uid=1000" "$root_line" -- \
  terminal run.sh -- "$sudo_path" STUB_UID=1000 STUB_SUDO=refused
expect "a user without sudo" 1 "" "$root_line" -- \
  terminal run.sh -- "$user_path" STUB_UID=1000
expect "a user without sudo, nothing missing: no root needed" 0 "$build" "" -- \
  none run.sh -- "$user_path" STUB_UID=1000 STUB_INSTALLED=all

# The test step (scripts/test.sh) installs through the same script: its packages and
# the test locale in the one sudo call.
test_packages="$packages libgtest-dev libgmock-dev libcpp-httplib-dev openssl python3 python3-aiosmtpd xvfb xauth"
test_packages+=" libx11-dev libxtst-dev dbus gnome-keyring gcr libglib2.0-bin locales libfontconfig-dev"
test_packages+=" clang libclang-rt-14-dev locales"
expect "the test step as a user with sudo: packages and locale in one call" 0 \
  $'sudo uid=1000\napt-get uid=0 -o DPkg::Lock::Timeout=600 update -qq\n'\
$'apt-get uid=0 -o DPkg::Lock::Timeout=600 install -y -qq '"$test_packages"\
$'\nlocaledef uid=0 -i it_IT -f UTF-8 it_IT.UTF-8' \
  "" -- none install-deps.sh --test --fuzz -- "$sudo_path" STUB_UID=1000 STUB_SUDO=free
expect "the test step as a user without sudo, only the locale missing: it goes on" 0 "" "" -- \
  none install-deps.sh --test -- "$user_path" STUB_UID=1000 STUB_INSTALLED=all
expect "the test step with everything there: nothing asked" 0 "" "" -- \
  none install-deps.sh --test --fuzz -- "$sudo_path" STUB_UID=1000 STUB_SUDO=refused STUB_INSTALLED=all \
  STUB_LOCALE=yes
((failures == 0))
