#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang with ASan and UBSan) and
# runs each for a bounded time, starting from a scratch copy of its seed
# corpus in fuzz/corpus/ so the committed corpus does not grow. Inputs kept in
# fuzz/regressions/<target>/ are run first. Installs nothing (scripts/deps.sh
# test provides clang and the sanitizer runtime that matches it).
#
# FUZZ_SECONDS: time per target, default 60.
# Prints one summary line per target; exits non-zero when any target reports
# a crash, a leak, a sanitizer finding, a timeout or running out of memory.
# Logs and crashing inputs go to build/fuzz/logs/ and build/fuzz/artifacts/.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${FUZZ_SECONDS:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_SECONDS must be a positive whole number of seconds, not '$seconds'" >&2
  exit 2
fi

targets=(csv_reader_fuzzer reply_decoder_fuzzer csv_writer_fuzzer json_writer_fuzzer)
build="build/fuzz"
logs="$build/logs"
artifacts="$build/artifacts"

cmake --preset fuzz >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$logs"

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# A sanitizer or property report in a log, even where the exit status missed it.
reported() {
  grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |property broken:' "$1"
}

failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  log="$logs/$target.log"
  mkdir -p "$artifacts/$target" "$scratch/$target"
  cp -R "fuzz/corpus/$target/." "$scratch/$target/"

  regressions=()
  if [[ -d "fuzz/regressions/$target" ]]; then
    mapfile -t regressions < <(find "fuzz/regressions/$target" -type f | sort)
  fi
  if [[ ${#regressions[@]} -gt 0 ]]; then
    if ! "$binary" -timeout=10 -rss_limit_mb=2048 "${regressions[@]}" >"$logs/$target.regressions.log" 2>&1 ||
      reported "$logs/$target.regressions.log"; then
      echo "$target: FAILED on a kept input in fuzz/regressions/$target (log: $logs/$target.regressions.log)"
      tail -n 30 "$logs/$target.regressions.log" >&2
      failed+=("$target")
      continue
    fi
  fi

  status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target/" "$scratch/$target" >"$log" 2>&1 || status=$?

  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  field() { sed -nE "s/.* $1: ([^ ]+).*/\1/p" <<<"$done_line"; }
  runs_line="$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 || true)"
  runs="$(sed -nE 's/^Done ([0-9]+) runs.*/\1/p' <<<"$runs_line")"
  took="$(sed -nE 's/.* runs in ([0-9]+) second.*/\1/p' <<<"$runs_line")"
  rate="$(sed -nE 's/^stat::average_exec_per_sec:[[:space:]]+([0-9]+)/\1/p' "$log" | tail -n 1)"

  if [[ $status -ne 0 ]] || reported "$log" || [[ -z "$done_line" ]]; then
    echo "$target: FAILED (exit $status; log: $log; inputs: $artifacts/$target/)"
    tail -n 40 "$log" >&2
    failed+=("$target")
  else
    echo "$target: ok, ${runs:-?} runs in ${took:-?} s, ${rate:-?} exec/s," \
      "cov $(field cov), ft $(field ft), corpus $(field corp)"
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
