#!/usr/bin/env bash
# Runs the benchmark of tarnwell against a loopback fake of the service (see
# bench/bench.mjs): installs what it needs, builds tarnwell_testbuild in
# Release (build/release-tools), and prints one table.
#
#   ./bench/run.sh                  # full sizes, a few minutes
#   BENCH_QUICK=1 ./bench/run.sh    # small sizes, a smoke check
#   BENCH_PROFILE=1 ./bench/run.sh  # also `perf record` tarnwell at 0 ms (h1, h2)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# The build's own packages (the tests' too: the test build is what the
# benchmark runs), then the benchmark's.
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v openssl >/dev/null || missing+=(openssl)
[[ -x /usr/bin/time ]] || missing+=(time)
if [[ "${BENCH_PROFILE:-}" == "1" || "${BENCH_PROFILE:-}" == "only" ]]; then
  command -v perf >/dev/null || missing+=(linux-perf)
fi
scripts/deps.sh test "${missing[@]}"

cmake --preset release-tools >/dev/null
cmake --build build/release-tools -j "$(nproc)" --target tarnwell_testbuild >&2

exec node bench/bench.mjs --testbuild build/release-tools/tests/tarnwell_testbuild \
  --data build/bench-data
