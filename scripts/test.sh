#!/usr/bin/env bash
# Checks the layout of the C++ sources (clang-format) and the program, the
# library and the tests against .clang-tidy, then builds and runs
# the whole test suite: with g++, then with clang under
# AddressSanitizer+UBSan, then under ThreadSanitizer, then with g++ and every
# portable fallback that macOS needs (TARNWELL_POSIX_FALLBACKS), after
# checking that those sources compile with what macOS lacks shadowed and
# poisoned (scripts/check-portable.cmake); then builds and checks
# the Debian package (scripts/check-package.sh), checks this set-up on fresh
# Debian 12 and 13 systems and installs and runs the package on a fresh system
# of the release it was built on (scripts/check-debian.sh, as root); then runs each libFuzzer target for a bounded time (scripts/fuzz.sh).
# Installs what it needs (scripts/deps.sh test: on Debian 12 it may add
# bookworm-backports, for libcurl's own packages only).
#
# Ends with one line per stage, its verdict and its time, and names the stage
# that failed first.
#
#   scripts/test.sh              every stage, as CI runs it
#   scripts/test.sh STAGE...     set-up, then only those stages, in their order:
#                                format tidy portable debug asan-ubsan tsan
#                                posix-fallbacks package debian fuzz
# For the unit tests alone, in seconds: ctest --preset quick (after a debug build).
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

all_stages=(format tidy portable debug asan-ubsan tsan posix-fallbacks package debian fuzz)
chosen=("$@")
for name in "${chosen[@]}"; do
  if ! printf '%s\n' "${all_stages[@]}" | grep -qxF -- "$name"; then
    echo "${0##*/}: no stage \"$name\"; the stages are: ${all_stages[*]}" >&2
    exit 2
  fi
done
# Whether a stage is to run: every one when none was named.
wanted() {
  [[ ${#chosen[@]} -eq 0 ]] || printf '%s\n' "${chosen[@]}" | grep -qxF -- "$1"
}

# The stages as they ran: name, verdict, seconds.
stages=()
stage=""
stage_start=0
begin() {
  end_stage ok
  stage="$1"
  stage_start=$SECONDS
  echo "=== $1 ==="
}
end_stage() {
  [[ -z "$stage" ]] && return 0
  stages+=("$(printf '%-15s %-7s %dm%02ds' "$stage" "$1" $(((SECONDS - stage_start) / 60)) \
    $(((SECONDS - stage_start) % 60)))")
  stage=""
}
summary() {
  echo "=== stages ==="
  printf '%s\n' "${stages[@]}"
}
on_exit() {
  local status=$?
  [[ $status -eq 0 ]] && return 0
  local failed="${stage:-set-up}"
  [[ -n "$stage" ]] && end_stage FAILED
  summary
  echo "first failure: $failed (exit status $status)"
}
trap on_exit EXIT

begin set-up
scripts/deps.sh test
jobs="$(nproc)"

# Every C++ source as the committed .clang-format lays it out.
if wanted format; then
  begin format
  mapfile -d '' sources < <(find lib src tests fuzz bench \( -name '*.cpp' -o -name '*.h' \) -print0)
  clang-format --dry-run --Werror "${sources[@]}"
  echo "format: ${#sources[@]} files as .clang-format lays them out"
fi

# The committed .clang-tidy over the program, the library and the tests, as
# clang sees them (the asan-ubsan build's compile commands): any finding fails.
if wanted tidy; then
  begin tidy
  cmake --preset asan-ubsan >/dev/null
  run-clang-tidy -p build/asan-ubsan -quiet -j "$jobs" '/(lib|src|tests)/.*\.cpp$' >build/tidy.log 2>&1 || {
    cat build/tidy.log
    exit 1
  }
  echo "tidy: the program, the library and the tests are clean"
fi

# The sources as macOS would compile them, from the compile commands of the
# build with every portable fallback.
if wanted portable; then
  begin portable
  cmake --preset posix-fallbacks >/dev/null
  cmake -DBUILD_DIR=build/posix-fallbacks -P scripts/check-portable.cmake
fi

passed=0
for preset in debug asan-ubsan tsan posix-fallbacks; do
  wanted "$preset" || continue
  begin "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" | tee "build/$preset/ctest.log"
  count="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "build/$preset/ctest.log")"
  passed=$((passed + ${count:-0}))
done

if wanted package; then
  begin package
  scripts/check-package.sh | tee build/package-check.log
  count="$(sed -n 's/^package: \([0-9]*\) checks passed$/\1/p' build/package-check.log)"
  passed=$((passed + ${count:-0}))
fi

if wanted debian; then
  begin debian
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" scripts/check-debian.sh | tee build/debian-check.log
  count="$(sed -n 's/^debian: \([0-9]*\) checks passed$/\1/p' build/debian-check.log)"
  passed=$((passed + ${count:-0}))
fi

if wanted fuzz; then
  begin fuzz
  scripts/fuzz.sh
fi

end_stage ok
summary
# Reaching this line means every test and every fuzzer passed.
echo "$passed passed, 0 failed"
