#!/usr/bin/env bash
# Checks the layout of the C++ sources (clang-format) and the program, the
# library and the tests against .clang-tidy, then builds and runs
# the whole test suite: with g++, then with clang under
# AddressSanitizer+UBSan, then under ThreadSanitizer; then builds and checks
# the Debian package (scripts/check-package.sh) and installs and runs it, and
# this set-up, on fresh Debian 12 and 13 systems (scripts/check-debian.sh, as
# root); then runs each libFuzzer target for a bounded time (scripts/fuzz.sh).
# Installs what it needs (scripts/deps.sh test: on Debian 12 it may add
# bookworm-backports, for libcurl's own packages only).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/deps.sh test
jobs="$(nproc)"

# Every C++ source as the committed .clang-format lays it out.
echo "=== format ==="
mapfile -d '' sources < <(find lib src tests fuzz bench \( -name '*.cpp' -o -name '*.h' \) -print0)
clang-format --dry-run --Werror "${sources[@]}"
echo "format: ${#sources[@]} files as .clang-format lays them out"

# The committed .clang-tidy over the program, the library and the tests, as
# clang sees them (the asan-ubsan build's compile commands): any finding fails.
echo "=== tidy ==="
cmake --preset asan-ubsan >/dev/null
run-clang-tidy -p build/asan-ubsan -quiet -j "$jobs" '/(lib|src|tests)/.*\.cpp$' >build/tidy.log 2>&1 || {
  cat build/tidy.log
  exit 1
}
echo "tidy: the program, the library and the tests are clean"

passed=0
for preset in debug asan-ubsan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" | tee "build/$preset/ctest.log"
  count="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "build/$preset/ctest.log")"
  passed=$((passed + ${count:-0}))
done

echo "=== package ==="
scripts/check-package.sh | tee build/package-check.log
count="$(sed -n 's/^package: \([0-9]*\) checks passed$/\1/p' build/package-check.log)"
passed=$((passed + ${count:-0}))

echo "=== debian ==="
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
"${sudo[@]}" scripts/check-debian.sh | tee build/debian-check.log
count="$(sed -n 's/^debian: \([0-9]*\) checks passed$/\1/p' build/debian-check.log)"
passed=$((passed + ${count:-0}))

echo "=== fuzz ==="
scripts/fuzz.sh

# Reaching this line means every test and every fuzzer passed.
echo "$passed passed, 0 failed"
