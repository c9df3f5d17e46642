#!/usr/bin/env bash
# Runs the benchmark of tarnwell against the loopback fake of the service,
# velrin_fake_server (see bench/bench.mjs): installs what it needs, builds the
# fake in Release (build/release-tools) and tarnwell as operators run it
# (build/bench: Release, trusting a copy of the system's CA bundle with the
# fake's CA appended, aimed at the fake's fixed port) and the Go reference
# client (build/bench-go), and prints one table.
#
#   ./bench/run.sh                  # full sizes, a few minutes
#   BENCH_QUICK=1 ./bench/run.sh    # small sizes, a smoke check
#   BENCH_ONLY=REGEX, BENCH_REPEAT=N, BENCH_PROFILE=1|only: see bench/bench.mjs
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

readonly port=18453  # also in the "bench" preset's VELRIN_BASE_URL
files="$root/build/bench-files"  # the preset's VELRIN_CA_FILE lives here
tls="$files/tls"                 # the fake's identity, kept across runs
readonly system_bundle=/etc/ssl/certs/ca-certificates.crt

# The build's own packages (the fake is built with the tests), then the
# benchmark's.
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v go >/dev/null || missing+=(golang-go)
[[ -x /usr/bin/time ]] || missing+=(time)
if [[ "${BENCH_PROFILE:-}" == "1" || "${BENCH_PROFILE:-}" == "only" ]]; then
  command -v perf >/dev/null || missing+=(linux-perf)
fi
scripts/deps.sh test "${missing[@]}"

cmake --preset release-tools >/dev/null
cmake --build build/release-tools -j "$(nproc)" --target velrin_fake_server >&2
fake=build/release-tools/tests/velrin_fake_server

# The fake's identity, made once and kept in $tls; the trust bundle is the
# system's with the fake's CA appended.
mkdir -p "$files"
echo stop | "$fake" --port 0 --tls-dir "$tls" >/dev/null
cat "$system_bundle" "$tls/ca.pem" >"$files/ca-bundle.pem.partial"
mv "$files/ca-bundle.pem.partial" "$files/ca-bundle.pem"

cmake --preset bench >/dev/null
cmake --build build/bench -j "$(nproc)" --target tarnwell >&2

# The reference client on Go's net/http.
go_reference="$root/build/bench-go/reference_client"
mkdir -p "$(dirname "$go_reference")"
GOCACHE="$root/build/bench-go/cache" go build -o "$go_reference" bench/reference_client.go

# bench/instructions.sh needs the builds only.
[[ -z "${BENCH_BUILD_ONLY:-}" ]] || exit 0

exec node bench/bench.mjs --program build/bench/src/tarnwell --fake "$fake" --tls-dir "$tls" \
  --port "$port" --bundle "$files/ca-bundle.pem" --data build/bench-data \
  --go-reference "$go_reference"
