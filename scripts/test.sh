#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh test
cd build/test
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
