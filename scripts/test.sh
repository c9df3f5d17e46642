#!/usr/bin/env bash
# Checks the layout of the C++ sources (clang-format), then builds and runs
# the whole test suite: with g++, then with clang under
# AddressSanitizer+UBSan, then under ThreadSanitizer; then builds and checks
# the Debian package (scripts/check-package.sh); then runs each libFuzzer
# target for a bounded time (scripts/fuzz.sh). Installs what it needs.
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

echo "=== fuzz ==="
scripts/fuzz.sh

# Reaching this line means every test and every fuzzer passed.
echo "$passed passed, 0 failed"
