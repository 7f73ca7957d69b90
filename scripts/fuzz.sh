#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the libFuzzer targets with clang (build.sh fuzz) and runs each one for the
# given time (default 20 s) on a copy of its seed corpus, as many at once as there are cores;
# fails when a target crashes. A crash leaves its input as build/fuzz/crashes/<target>/crash-*;
# make it a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
bash scripts/build.sh fuzz
rm -rf build/fuzz/run; mkdir -p build/fuzz/run
# One target per core at a time; each writes its own log.
run_one() {
  local bin="$1" name work crashes
  name="$(basename "$bin")"; name="${name#fuzz_}"
  work="build/fuzz/run/$name"; crashes="build/fuzz/crashes/$name"
  rm -rf "$work"; mkdir -p "$work" "$crashes"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$crashes/" "$work" > "build/fuzz/run/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -m1 'stat::number_of_executed_units' "build/fuzz/run/$name.log" | awk '{print $2}') runs, no crash"
  else
    echo "fuzz $name: CRASH (see build/fuzz/run/$name.log and $crashes)"; return 1
  fi
}
jobs_max="$(nproc)"
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_one "$bin" > "build/fuzz/run/$(basename "$bin").result" &
done
wait
status=0
for result in build/fuzz/run/fuzz_*.result; do
  cat "$result"
  if grep -q CRASH "$result"; then status=1; fi
done
exit "$status"
