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
# address this machine does not have or no client can reach, a board any of whose processes runs,
# a place the run uses that holds what the board would not put there (its lock file, its socket
# folder and sockets: the line says what to remove).
# Ctrl-C, SIGTERM and SIGHUP stop the script at any step: the step under way (the build, the
# board's check and layout) is ended with it; the package install is let finish first (a package
# manager cut midway can leave packages half configured).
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

# The step under way and the children running now.
step=""
step_pid=""
sim=""
doccam=""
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
# The same for a step, which runs in a session of its own, so the whole of it is ended: ninja,
# given SIGTERM, ends its compilers (each in a process group of ninja's) and waits for them.
end_step() {
  kill -TERM -- "-$step_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 -- "-$step_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$step_pid" 2>/dev/null || true
  wait "$step_pid" 2>/dev/null || true
}
# Runs a step (the build, the board's check and layout, a question to the simulator) in the
# background and waits for it: bash runs a trap only once the foreground command has ended, and a
# signal must reach the script at once, whatever the step is waiting for. Its exit status.
run_step() {
  setsid "$@" 9<&- &
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=""
  return "$rc"
}
# doccam stops its HTTP server (its own process group) before it ends; then the simulator.
stop_all() {
  trap '' INT TERM HUP
  [ -z "$step_pid" ] || end_step
  step_pid=""
  [ -z "$doccam" ] || end_child "$doccam"
  doccam=""
  [ -z "$sim" ] || end_child "$sim"
  sim=""
}
# The exit status a signal asked for (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP); during the install the
# script stops once that step has ended.
stopping=""
on_signal() {
  if [ "$step" = install ]; then
    [ -n "$stopping" ] || echo "run.sh: stopping once the package install has ended" >&2
    stopping="${stopping:-$1}"
    # Not a bare return: in a trap that gives the interrupted wait's status, which set -e takes
    # for a failure.
    return 0
  fi
  stopping="${stopping:-$1}"
  stop_all
  exit "$stopping"
}
trap stop_all EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP

# In the background, waited for: bash runs a trap only once the foreground command has ended, and a
# signal must reach the script at once. The install ignores the signals (a terminal's Ctrl-C and
# hang-up reach its whole process group).
step=install
(trap '' INT TERM HUP; exec bash scripts/setup.sh) &
install=$!
while :; do
  rc=0
  wait "$install" || rc=$?
  # wait returns early for a signal; the install may go on.
  kill -0 "$install" 2>/dev/null || break
done
step=""
[ -z "$stopping" ] || exit "$stopping"
[ "$rc" -eq 0 ] || exit "$rc"
run_step bash scripts/build.sh release || exit $?

bin="$top/build/release"
boardsim="$bin/tools/boardsim/boardsim"
run_step "$boardsim" check "$root" ${address:+"$address"} || exit $?
run_step "$boardsim" init "$root" || exit $?
# One run per board: a second script that got past the check at the same moment stops here. The
# lock is this script's own; the board's processes do not hold it (doccam holds a lock of its own).
exec 9<"$root"
flock -n 9 || { echo "run.sh: another run.sh is starting the board at $root" >&2; exit 1; }
# A board.conf setting given here replaces the file's own line.
set_conf() {
  sed -i "/^[[:space:]]*${1//./\\.}[[:space:]]*=/d" "$root/etc/board.conf"
  echo "$1 = $2" >> "$root/etc/board.conf"
}
[ -z "$clip" ] || set_conf camera.sim.clip "$clip"
[ -z "$address" ] || set_conf net.address "$address"

"$boardsim" run "$root" 9<&- &
sim=$!
# The system opens the simulated serial ports at start: wait until the simulator has made them.
for _ in $(seq 50); do
  kill -0 "$sim" 2>/dev/null || { echo "run.sh: the board simulator did not start (see above)" >&2; exit 1; }
  run_step "$boardsim" status "$root" >/dev/null 2>&1 && break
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
run_step sed -n 's/^\([a-z._]*\) *= */  \1: /p' "$root/etc/doccam/secrets"
# In the background, waited for, as the build.
DOCCAM_ROOT="$root" "$bin/doccam" 9<&- &
doccam=$!
rc=0
wait "$doccam" || rc=$?
doccam=""
exit "$rc"
