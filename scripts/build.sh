#!/usr/bin/env bash
# build.sh release|test|tsan|fuzz: configures and builds into build/<kind>. tsan is the
# ThreadSanitizer build of doccam, boardsim and the tests labelled `threads`; fuzz is the clang
# build of the libFuzzer targets only (scripts/fuzz.sh runs them).
# Warnings are errors in the test, tsan and fuzz builds. The release build, which scripts/run.sh
# makes on a user's machine, shows them and goes on, unless DOCCAM_WARNINGS_AS_ERRORS=1 (as
# scripts/test.sh sets it): another compiler version may warn where ours does not.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
target=()
# The checking builds keep line tables only: sanitizer reports still name file and line, and the
# compile takes half the time of full debug information.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
strict=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
case "$kind" in
  release) [ "${DOCCAM_WARNINGS_AS_ERRORS:-0}" = 1 ] || strict=-DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
           flags=(-DCMAKE_BUILD_TYPE=Release -DDOCCAM_BENCH=ON) ;;
  test)    flags=("${checked[@]}" -DDOCCAM_SANITIZE=ON -DDOCCAM_TESTS=ON) ;;
  tsan)    flags=("${checked[@]}" -DDOCCAM_TSAN=ON -DDOCCAM_TESTS=ON) ;;
  fuzz)    flags=("${checked[@]}" -DDOCCAM_FUZZ=ON -DCMAKE_C_COMPILER=clang
                  -DCMAKE_CXX_COMPILER=clang++)
           target=(--target fuzz_targets) ;;
  *) echo "usage: build.sh release|test|tsan|fuzz" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" "$strict" >/dev/null
cmake --build "build/$kind" --parallel "$(nproc)" "${target[@]}"
