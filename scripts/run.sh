#!/usr/bin/env bash
# Installs what is needed, builds the release build and runs doccam on the default simulated
# board (./simboard, created on first run and kept, so what the device saves survives a restart)
# until Ctrl-C, which stops doccam, its HTTP server and the board simulator.
# --clip VIDEO: the simulated camera plays that video file (camera.sim.clip in the board's
# etc/board.conf, kept for later runs) instead of its test pattern.
# DOCCAM_ROOT=DIR runs it on another board root, created there when missing; DOCCAM_ADDRESS=A
# gives the board another loopback address (net.address in its etc/board.conf, kept), so two
# boards can run side by side.
set -euo pipefail
clip=""
if [ "${1:-}" = "--clip" ]; then
  [ -r "${2:-}" ] || { echo "usage: run.sh [--clip VIDEO]  (a readable video file)" >&2; exit 2; }
  clip="$(realpath "$2")"
fi
root="$(realpath -m "${DOCCAM_ROOT:-$(dirname "$0")/../simboard}")"
cd "$(dirname "$0")/.."
top="$(pwd)"
bash scripts/setup.sh
bash scripts/build.sh release

bin="$top/build/release"
"$bin/tools/boardsim/boardsim" init "$root"
# A board.conf setting given here replaces the file's own line.
set_conf() {
  sed -i "/^[[:space:]]*${1//./\\.}[[:space:]]*=/d" "$root/etc/board.conf"
  echo "$1 = $2" >> "$root/etc/board.conf"
}
[ -z "$clip" ] || set_conf camera.sim.clip "$clip"
[ -z "${DOCCAM_ADDRESS:-}" ] || set_conf net.address "$DOCCAM_ADDRESS"

"$bin/tools/boardsim/boardsim" run "$root" &
sim=$!
# Ctrl-C reaches doccam, which stops its HTTP server and ends; the simulator (started in the
# background, so it ignores the terminal's Ctrl-C) is ended here and waited for.
stop_sim() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap stop_sim EXIT
trap 'stop_sim; exit 130' INT
trap 'stop_sim; exit 143' TERM
# The system opens the simulated serial ports at start: wait until the simulator has made them.
for _ in $(seq 50); do
  "$bin/tools/boardsim/boardsim" status "$root" >/dev/null 2>&1 && break
  sleep 0.1
done

cat <<MSG
doccam: simulated board at $root
  console:            this terminal
  command transcript: $root/var/log/commands.log
  board simulator:    $bin/tools/boardsim/boardsim key|mcu|gps|gps-script|status $root ...
  stop with Ctrl-C
MSG
# The board's label: its provisioning secrets (Wi-Fi passphrase, WPS PIN, WEP key, web passwords),
# read from the board root; the system itself never prints them.
echo "device label:"
sed -n 's/^\([a-z._]*\) *= */  \1: /p' "$root/etc/doccam/secrets"
DOCCAM_ROOT="$root" "$bin/doccam"
