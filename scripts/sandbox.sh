#!/usr/bin/env bash
# Try tarnwell without an API key: starts the loopback fake of the service on
# 127.0.0.1:18443, builds a sandbox copy of the program aimed at it
# (build/sandbox; the shipped build/release is not touched), makes a sample
# CSV in which a few passes fail, and runs the program in the foreground for
# you to answer its three questions. Prints result.csv at the end and stops
# the fake however the script ends.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

readonly port=18443  # also in the "sandbox" preset's VELRIN_BASE_URL
readonly key=sandbox-key
readonly secret=sandbox-secret
files="$root/build/sandbox-files"  # the preset's VELRIN_CA_FILE lives here
ca="$files/ca.pem"
csv="$files/passes.csv"
work="$files/run"  # the program's working directory, where result.csv goes

# The fake is built with the test suite, so its packages are needed too.
scripts/deps.sh test

echo "Building the fake service (build/release-tools) and the sandbox program (build/sandbox) ..."
cmake --preset release-tools >/dev/null
cmake --build build/release-tools -j "$(nproc)" --target velrin_fake_server >/dev/null
cmake --preset sandbox >/dev/null
cmake --build build/sandbox -j "$(nproc)" --target tarnwell >/dev/null

mkdir -p "$files" "$work"

# 60 passes, of which three fail; some rows show what is skipped.
{
  echo "Pass ID,Holder,Note"
  for i in $(seq 1 60); do
    printf 'SBX%011d,Holder %d,\n' "$i" "$i"
    if [[ $i -eq 10 ]]; then echo "not-a-pass-id,skipped: first field is not 14 bytes,"; fi
    if [[ $i -eq 30 ]]; then echo ",skipped: empty first field,"; fi
  done
} >"$csv"
cat >"$files/fail-ids.txt" <<'IDS'
# id,status,reason,message (the message may hold commas and quotes)
SBX00000000017,404,Not Found,Record is not found
SBX00000000023,409,Conflict,Pass "SBX00000000023" is locked, try again later
SBX00000000042,422,Unprocessable Entity,Invalid update: "isInvalid", true, is not allowed for this template
IDS

fake_pid=""
stop_fake() {
  if [[ -n "$fake_pid" ]] && kill -0 "$fake_pid" 2>/dev/null; then
    kill -TERM "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
}
trap stop_fake EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh CA at every start: --ca-out writes it where the sandbox build reads it.
build/release-tools/tests/velrin_fake_server --port "$port" --key "$key" --secret "$secret" \
  --fail-ids "$files/fail-ids.txt" --ca-out "$ca" </dev/null >"$files/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening ' "$files/fake.log" 2>/dev/null && break
  if ! kill -0 "$fake_pid" 2>/dev/null; then
    echo "The fake service did not start (is port $port in use?):" >&2
    cat "$files/fake.log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^listening ' "$files/fake.log" || { echo "The fake service did not start" >&2; exit 1; }

cat <<TEXT

The sandbox service is running on https://127.0.0.1:$port/ (log: $files/fake.log).
Answer tarnwell's three questions with:

  API Key:     $key
  API Secret:  $secret          (not shown while you type)
  CSV path:    $csv

Three passes fail on purpose (SBX00000000017, ...023, ...042): their batch is
answered 500, resent six times 250 ms apart, and then sent pass by pass.
A wrong key or secret shows how a refused authorisation ends the run.

TEXT

status=0
(cd "$work" && "$root/build/sandbox/src/tarnwell") || status=$?

echo
echo "tarnwell exited with status $status. $work/result.csv:"
echo
cat "$work/result.csv" 2>/dev/null || echo "(no result.csv)"
exit "$status"
