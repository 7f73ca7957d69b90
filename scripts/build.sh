#!/usr/bin/env bash
# build.sh release|test|tsan: configures and builds into build/<kind>. tsan is the
# ThreadSanitizer build of doccam, boardsim and the tests labelled `threads`.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DDOCCAM_BENCH=ON) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOCCAM_SANITIZE=ON -DDOCCAM_TESTS=ON) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOCCAM_TSAN=ON -DDOCCAM_TESTS=ON) ;;
  *) echo "usage: build.sh release|test|tsan" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind" --parallel "$(nproc)"
