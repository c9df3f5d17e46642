#!/usr/bin/env bash
# Counts the instructions tarnwell executes in user space (valgrind's
# callgrind, every thread), per pass and at start-up, against the loopback
# fake at 0 ms over HTTP/1.1 and HTTP/2. Unlike CPU time, these counts hardly
# move with the load of the machine, so a change of a few per cent shows in
# one run. They leave out the kernel, and crypto runs without the CPU's SHA
# instructions under valgrind, so they complement the timed bench and do not
# replace it.
#
#   ./bench/instructions.sh                   # the bench build (see run.sh)
#   ./bench/instructions.sh OTHER_PROGRAM...  # and others beside it, with ratios
#
# Each program must be built like build/bench/src/tarnwell: aimed at the
# bench's port and trusting its bundle (a copy of an older build/bench works).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

readonly port=18453
readonly passes=10010  # 401 requests of 25 (the last of 10), as in the full bench
tls="$root/build/bench-files/tls"
fake="$root/build/release-tools/tests/velrin_fake_server"

BENCH_BUILD_ONLY=1 bench/run.sh
command -v valgrind >/dev/null || scripts/deps.sh test valgrind

programs=("$root/build/bench/src/tarnwell")
for p in "$@"; do programs+=("$(realpath "$p")"); done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
{
  echo "Pass ID,Holder"
  for ((i = 0; i < passes; ++i)); do printf 'I%013d,holder %d\n' "$i" "$i"; done
} >"$work/many.csv"
head -n 11 "$work/many.csv" >"$work/few.csv"

# Instructions of one run of `program` over `csv`; the run must end with one
# Yes row per pass.
count() {
  local program="$1" proto="$2" csv="$3"
  local run="$work/run"
  rm -rf "$run" && mkdir -p "$run"
  mkfifo "$run/fake-in"
  "$fake" --port "$port" --tls-dir "$tls" --protocols "$proto" --latency-ms 0 \
    --key bench-key --secret bench-secret <"$run/fake-in" >"$run/fake-out" 2>&1 &
  local fake_pid=$!
  exec 3>"$run/fake-in"
  for _ in $(seq 50); do grep -q '^listening' "$run/fake-out" 2>/dev/null && break; sleep 0.1; done
  (cd "$run" && printf 'bench-key\nbench-secret\n%s\n' "$csv" |
    valgrind --tool=callgrind --callgrind-out-file="$run/cg.out" "$program" \
      >/dev/null 2>"$run/log") || { cat "$run/log" >&2; exit 1; }
  echo stop >&3
  exec 3>&-
  wait "$fake_pid" || true
  local rows expected
  rows="$(grep -c ',Yes,' "$run/result.csv" || true)"
  expected="$(($(wc -l <"$csv") - 1))"
  if [[ "$rows" != "$expected" ]]; then
    echo "$program over $proto: $rows Yes rows, expected $expected" >&2
    exit 1
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$run/log"
}

printf '| program | protocol | start-up, millions | per pass | per pass, against the first |\n'
printf '| --- | --- | --- | --- | --- |\n'
declare -A first
for program in "${programs[@]}"; do
  for proto in h1 h2; do
    few="$(count "$program" "$proto" "$work/few.csv")"
    many="$(count "$program" "$proto" "$work/many.csv")"
    per_pass=$(((many - few) / (passes - 10)))
    [[ -n "${first[$proto]:-}" ]] || first[$proto]=$per_pass
    awk -v p="${program#"$root"/}" -v proto="$proto" -v few="$few" -v per="$per_pass" \
      -v base="${first[$proto]}" \
      'BEGIN { printf "| %s | %s | %.1f | %d | %.3f |\n", p, proto, few / 1e6, per, per / base }'

  done
done
