#!/usr/bin/env bash
# build.sh release|test|tsan|fuzz: configures and builds into build/<kind>. tsan is the
# ThreadSanitizer build of doccam, boardsim and the tests labelled `threads`; fuzz is the clang
# build of the libFuzzer targets only (scripts/fuzz.sh runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
target=()
# The checking builds keep line tables only: sanitizer reports still name file and line, and the
# compile takes half the time of full debug information.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DDOCCAM_BENCH=ON) ;;
  test)    flags=("${checked[@]}" -DDOCCAM_SANITIZE=ON -DDOCCAM_TESTS=ON) ;;
  tsan)    flags=("${checked[@]}" -DDOCCAM_TSAN=ON -DDOCCAM_TESTS=ON) ;;
  fuzz)    flags=("${checked[@]}" -DDOCCAM_FUZZ=ON -DCMAKE_C_COMPILER=clang
                  -DCMAKE_CXX_COMPILER=clang++)
           target=(--target fuzz_targets) ;;
  *) echo "usage: build.sh release|test|tsan|fuzz" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind" --parallel "$(nproc)" "${target[@]}"
