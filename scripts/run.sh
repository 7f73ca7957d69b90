#!/usr/bin/env bash
# Installs what is needed, builds the release build and runs doccam on the default simulated
# board (./board, created on first run and kept, so what the device saves survives a restart).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
bash scripts/setup.sh
bash scripts/build.sh release

root="$top/board"
bin="$top/build/release"
"$bin/tools/boardsim/boardsim" init "$root"
"$bin/tools/boardsim/boardsim" run "$root" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT INT TERM

cat <<MSG
doccam: simulated board at $root
  console:            this terminal
  command transcript: $root/var/log/commands.log
  stop with Ctrl-C
MSG
DOCCAM_ROOT="$root" "$bin/doccam"
