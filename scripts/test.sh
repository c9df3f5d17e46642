#!/usr/bin/env bash
# Builds and runs the whole test suite: with g++, then with clang under
# AddressSanitizer+UBSan, then under ThreadSanitizer; then runs each libFuzzer
# target for a bounded time (scripts/fuzz.sh). Installs what it needs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/deps.sh test
jobs="$(nproc)"

for preset in debug asan-ubsan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzz ==="
scripts/fuzz.sh
