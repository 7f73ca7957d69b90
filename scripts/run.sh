#!/usr/bin/env bash
# Installs what is needed, builds the release build and runs doccam on the default simulated
# board (./simboard, created on first run and kept, so what the device saves survives a restart).
# --clip VIDEO: the simulated camera plays that video file (camera.sim.clip in the board's
# etc/board.conf, kept for later runs) instead of its test pattern.
set -euo pipefail
clip=""
if [ "${1:-}" = "--clip" ]; then
  [ -r "${2:-}" ] || { echo "usage: run.sh [--clip VIDEO]  (a readable video file)" >&2; exit 2; }
  clip="$(realpath "$2")"
fi
cd "$(dirname "$0")/.."
top="$(pwd)"
bash scripts/setup.sh
bash scripts/build.sh release

root="$top/simboard"
bin="$top/build/release"
"$bin/tools/boardsim/boardsim" init "$root"
if [ -n "$clip" ]; then
  sed -i '/^[[:space:]]*camera\.sim\.clip[[:space:]]*=/d' "$root/etc/board.conf"
  echo "camera.sim.clip = $clip" >> "$root/etc/board.conf"
fi
"$bin/tools/boardsim/boardsim" run "$root" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT INT TERM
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
