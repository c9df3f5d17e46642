#!/usr/bin/env bash
# Builds the release program (installing what it needs) and runs it in the
# current directory, where it will write result.csv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/deps.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" >/dev/null
exec "$root/build/release/src/tarnwell"
