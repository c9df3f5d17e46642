#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, into build/package/) and
# checks it as an operator's machine would see it: its file list, its
# Depends, lintian (any error or warning fails), the manual page's source,
# and the packaged program itself, unpacked into a scratch root and run with
# no standard input. Installs what it needs. Prints one line per check and
# ends with "package: N checks passed"; exits non-zero at the first failure.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/deps.sh lintian groff-base >&2
deb="$(scripts/package.sh build/package)"

passed=0
ok() {
  echo "package: ok: $1"
  passed=$((passed + 1))
}
fail() {
  echo "package: FAILED: $1" >&2
  exit 1
}

# Everything in the package, directories included, and nothing else.
expected="./
./usr/
./usr/bin/
./usr/bin/tarnwell
./usr/share/
./usr/share/doc/
./usr/share/doc/tarnwell/
./usr/share/doc/tarnwell/README.md.gz
./usr/share/doc/tarnwell/changelog.gz
./usr/share/doc/tarnwell/copyright
./usr/share/doc/tarnwell/examples/
./usr/share/doc/tarnwell/examples/invalidate-from-cron.sh
./usr/share/doc/tarnwell/examples/passes.csv
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/tarnwell.1.gz"
listed="$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)"
if [[ "$listed" != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$listed") >&2 || true
  fail "file list of $deb (< expected, > found)"
fi
ok "file list: /usr/bin/tarnwell, tarnwell.1.gz, copyright, changelog.gz, README.md.gz, examples"

depends="$(dpkg-deb -f "$deb" Depends)"
names="$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/')"
grep -qxE 'libcurl4(t64)?' <<<"$names" || fail "Depends names no libcurl4: $depends"
grep -qx 'libc6' <<<"$names" || fail "Depends names no libc6: $depends"
ok "Depends: $depends"

lintian_log="$root/build/package/lintian.log"
if ! lintian --fail-on error,warning --display-info "$deb" >"$lintian_log" 2>&1; then
  cat "$lintian_log" >&2
  fail "lintian"
fi
remarks="$(grep -c '^I: ' "$lintian_log" || true)"
ok "lintian: no error, no warning ($remarks remarks, in build/package/lintian.log)"

warnings="$(groff -man -ww -z man/tarnwell.1 2>&1)"
[[ -z "$warnings" ]] || fail "groff warns about man/tarnwell.1: $warnings"
ok "groff: man/tarnwell.1 without a warning"

# The packaged program, without an answer to its first question.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
status=0
(cd "$scratch" && ./root/usr/bin/tarnwell </dev/null >stdout 2>stderr) || status=$?
[[ $status -eq 1 ]] || fail "the unpacked program exited $status, not 1"
[[ "$(cat "$scratch/stdout"; echo .)" == "Input your API Key: ." ]] ||
  fail "the unpacked program printed '$(cat "$scratch/stdout")', not the first prompt"
[[ "$(tail -n 1 "$scratch/stderr")" == *" could not read API key" ]] ||
  fail "the unpacked program's last log line is '$(tail -n 1 "$scratch/stderr")'"
ok "the unpacked program asks for the API key and ends with status 1 on no input"

echo "package: $passed checks passed"
