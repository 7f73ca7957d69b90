#!/usr/bin/env bash
# Installs what is needed, then runs every test in three builds:
#   1. build/test: AddressSanitizer and UndefinedBehaviorSanitizer, every test;
#   2. build/tsan: ThreadSanitizer, the tests labelled `threads` (ctest -L threads);
#   3. build/fuzz: every libFuzzer target for 20 s (scripts/fuzz.sh).
# The ThreadSanitizer and fuzz builds are made while the first build's tests run, at a lower
# priority: the tests keep the cores they ask for, the builds take what is left while tests wait
# on the system's own cadence. Fails when any of them fails; the three always run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
bash scripts/build.sh test
mkdir -p build
(nice -n 10 bash scripts/build.sh tsan && nice -n 10 bash scripts/build.sh fuzz) > build/side-builds.log 2>&1 &
side=$!
(cd build/test && ctest --output-on-failure --parallel "$(nproc)" --timeout 600) || status=1
wait "$side" || cat build/side-builds.log
# Nothing left to build unless the build beside the tests failed: then it fails here, in view.
bash scripts/build.sh tsan
# ThreadSanitizer keeps its shadow memory at fixed addresses, which a kernel with wide address
# randomisation can collide with: the run goes without randomisation (for these processes only).
# The eight-viewer system test (eight GStreamer receivers beside an instrumented doccam) does not
# fit its time on two cores under TSan; its threads run in the other system tests too.
(cd build/tsan && setarch "$(uname -m)" -R ctest -L threads -E 'System\.EightViewers' --output-on-failure \
  --parallel "$(nproc)" --timeout 600) || status=1
bash scripts/fuzz.sh 20 || status=1
exit "$status"
