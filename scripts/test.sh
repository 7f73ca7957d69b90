#!/usr/bin/env bash
# Installs what is needed, then builds four kinds and runs every test:
#   1. build/test: AddressSanitizer and UndefinedBehaviorSanitizer, every test but the run
#      command's;
#   2. build/tsan: ThreadSanitizer, the tests labelled `threads` (ctest -L threads);
#   3. build/fuzz: every libFuzzer target for 20 s (scripts/fuzz.sh);
#   4. build/release: the release build that scripts/run.sh makes, warnings as errors here (as in
#      the other kinds), then the run command's test (label `runcommand`, from build/test): the
#      README's `bash scripts/run.sh` on a board of its own, a login, RTSP, a player, Ctrl-C.
# The ThreadSanitizer and fuzz builds are made while the first build's tests run, at a lower
# priority. Then the ThreadSanitizer tests start at once: they start a test only while the load
# leaves room, so they fill the cores the first build's tests leave (those spend much of their time
# waiting on the system's own cadence) and take them all once those end; beside them, at the lower
# priority, the fuzz targets run and the release build is made, then the run command's test runs.
# Fails when any of them fails; all of them always run.
set -euo pipefail
cd "$(dirname "$0")/.."
# The release build, here and in the run command's test, treats warnings as errors.
export DOCCAM_WARNINGS_AS_ERRORS=1
bash scripts/setup.sh
status=0
bash scripts/build.sh test
mkdir -p build
rm -f build/release-build.log build/run-command-test.log
# ThreadSanitizer keeps its shadow memory at fixed addresses, which a kernel with wide address
# randomisation can collide with: the run goes without randomisation (for these processes only).
# The eight-viewer system test (eight GStreamer receivers beside an instrumented doccam) does not
# fit its time on two cores under TSan, and the watchdog-line test mostly waits out its minute;
# their threads run in the other system tests too.
tsan_tests() {
  (cd build/tsan && setarch "$(uname -m)" -R ctest -L threads \
    -E 'System\.EightViewers|BoardSupervision\.WatchdogLine' --output-on-failure \
    --parallel "$(nproc)" --test-load "$(( $(nproc) * 3 / 2 ))" --timeout 600)
}
# Run by itself, not by a second ctest in build/test beside the first.
run_command_test() {
  timeout 1800 build/test/tests/e2e/e2e_test_run_command --gtest_color=no
}
# The release build, then the run command's test (no log of it when the build fails).
release_part() {
  nice -n 10 bash scripts/build.sh release > build/release-build.log 2>&1 || return 1
  run_command_test > build/run-command-test.log 2>&1
}
side() {
  (nice -n 10 bash scripts/build.sh tsan && nice -n 10 bash scripts/build.sh fuzz) > build/side-builds.log 2>&1 || return 2
  nice -n 10 bash scripts/fuzz.sh 20 > build/fuzz-run.log 2>&1 &
  local fuzz_pid=$! rc=0
  # Beside the ThreadSanitizer tests, which need not wait for it.
  release_part &
  local release_pid=$!
  tsan_tests > build/tsan-tests.log 2>&1 || rc=1
  wait "$fuzz_pid" || rc=1
  wait "$release_pid" || rc=1
  return "$rc"
}
side &
side_pid=$!
(cd build/test && ctest -LE runcommand --output-on-failure --parallel "$(nproc)" --timeout 600) || status=1
side_rc=0
wait "$side_pid" || side_rc=$?
if [ "$side_rc" -eq 2 ]; then
  # A side build failed: build again here, in view, and run its part now.
  cat build/side-builds.log
  if bash scripts/build.sh tsan; then tsan_tests || status=1; else status=1; fi
  if bash scripts/build.sh fuzz; then bash scripts/fuzz.sh 20 || status=1; else status=1; fi
  if bash scripts/build.sh release; then run_command_test || status=1; else status=1; fi
else
  echo "ThreadSanitizer tests (build/tsan-tests.log):"
  cat build/tsan-tests.log
  echo "Fuzz targets (build/fuzz-run.log):"
  cat build/fuzz-run.log
  if [ -e build/run-command-test.log ]; then
    echo "Run command test (build/run-command-test.log):"
    cat build/run-command-test.log
  else
    echo "Release build (build/release-build.log):"
    cat build/release-build.log
  fi
  [ "$side_rc" -eq 0 ] || status=1
fi
exit "$status"
