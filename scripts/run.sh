#!/usr/bin/env bash
# Builds the release program (installing the Debian packages it lacks, from
# the suites the machine already uses) and runs it in the current directory,
# where it will write result.csv. Arguments go to the program.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"

"$root/scripts/deps.sh"
cmake --preset release -S "$root" >/dev/null
# Says when it builds (the first time, or after a change) and how long it took.
if [[ "$(cmake --build "$build" --target tarnwell -- -n)" != *"no work to do"* ]]; then
  if [[ -x "$build/src/tarnwell" ]]; then
    echo "Rebuilding tarnwell in $build ..." >&2
  else
    echo "Building tarnwell in $build (once; later runs rebuild only what changed) ..." >&2
  fi
  start=$SECONDS
  cmake --build "$build" --target tarnwell >/dev/null
  echo "Built in $((SECONDS - start)) s." >&2
fi
exec "$build/src/tarnwell" "$@"
