#!/usr/bin/env bash
# Installs what is needed, builds the release build and runs doccam on the default simulated
# board (./simboard, created on first run and kept, so what the device saves survives a restart)
# until Ctrl-C, SIGTERM or SIGHUP, each of which stops doccam, its HTTP server and the board
# simulator.
# --clip VIDEO: the simulated camera plays that video file (camera.sim.clip in the board's
# etc/board.conf, kept for later runs) instead of its test pattern.
# DOCCAM_ROOT=DIR runs it on another board root, created there when missing; DOCCAM_ADDRESS=A
# gives the board another address (net.address in its etc/board.conf, kept), so two boards can
# run side by side.
# Refused before anything is written or started: a root that holds anything but a board, an
# address this machine does not have, a board that already runs.
set -euo pipefail
clip=""
if [ "${1:-}" = "--clip" ]; then
  [ -r "${2:-}" ] || { echo "usage: run.sh [--clip VIDEO]  (a readable video file)" >&2; exit 2; }
  clip="$(realpath "$2")"
fi
root="$(realpath -m "${DOCCAM_ROOT:-$(dirname "$0")/../simboard}")"
address="${DOCCAM_ADDRESS:-}"
cd "$(dirname "$0")/.."
top="$(pwd)"
bash scripts/setup.sh
bash scripts/build.sh release

bin="$top/build/release"
boardsim="$bin/tools/boardsim/boardsim"
"$boardsim" check "$root" ${address:+"$address"}
"$boardsim" init "$root"
# One run per board: a second script that got past the check at the same moment stops here. The
# lock is this script's own; the board's processes do not hold it.
exec 9<"$root"
flock -n 9 || { echo "run.sh: another run.sh is starting the board at $root" >&2; exit 1; }
# A board.conf setting given here replaces the file's own line.
set_conf() {
  sed -i "/^[[:space:]]*${1//./\\.}[[:space:]]*=/d" "$root/etc/board.conf"
  echo "$1 = $2" >> "$root/etc/board.conf"
}
[ -z "$clip" ] || set_conf camera.sim.clip "$clip"
[ -z "$address" ] || set_conf net.address "$address"

# Ends a child of this script: SIGTERM, SIGKILL should it still run five seconds later.
end_child() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# doccam stops its HTTP server (its own process group) before it ends; then the simulator.
sim=""
doccam=""
stop_board() {
  trap '' INT TERM HUP
  [ -z "$doccam" ] || end_child "$doccam"
  doccam=""
  [ -z "$sim" ] || end_child "$sim"
  sim=""
}
trap stop_board EXIT
trap 'stop_board; exit 130' INT
trap 'stop_board; exit 143' TERM
trap 'stop_board; exit 129' HUP

"$boardsim" run "$root" 9<&- &
sim=$!
# The system opens the simulated serial ports at start: wait until the simulator has made them.
for _ in $(seq 50); do
  kill -0 "$sim" 2>/dev/null || { echo "run.sh: the board simulator did not start (see above)" >&2; exit 1; }
  "$boardsim" status "$root" >/dev/null 2>&1 && break
  sleep 0.1
done

cat <<MSG
doccam: simulated board at $root
  console:            this terminal
  command transcript: $root/var/log/commands.log
  board simulator:    $boardsim key|mcu|gps|gps-script|status $root ...
  stop with Ctrl-C
MSG
# The board's label: its provisioning secrets (Wi-Fi passphrase, WPS PIN, WEP key, web passwords),
# read from the board root; the system itself never prints them.
echo "device label:"
sed -n 's/^\([a-z._]*\) *= */  \1: /p' "$root/etc/doccam/secrets"
# In the background, waited for: bash runs a trap only once the foreground command has ended, and
# a signal to this script alone must stop the board at once.
DOCCAM_ROOT="$root" "$bin/doccam" 9<&- &
doccam=$!
rc=0
wait "$doccam" || rc=$?
doccam=""
exit "$rc"
