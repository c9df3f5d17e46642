#!/usr/bin/env bash
# Checks the set-up and the Debian package on fresh Debian systems, as a
# careful administrator would: for each release (default: bookworm trixie,
# that is Debian 12 and 13), in fresh copies of a root made with debootstrap
# from this machine's own Debian mirror:
#   1. scripts/deps.sh test, as the test command runs it, prints its plan and
#      leaves every package the system had at its version, except libcurl's
#      own (libcurl4, libcurl4-openssl-dev, curl) on Debian 12, which it takes
#      from bookworm-backports; the sanitizer runtime it picks matches the
#      clang it installed;
#   2. on the release this machine runs only (a package is for the release it
#      was built on), the package that scripts/package.sh builds here installs
#      with apt and changes no package the system had;
#   3. the installed /usr/bin/tarnwell answers --version and --help, and runs
#      a job against the fake service (tests/fake): the system's hosts file
#      points the service's name at 127.0.0.1 and its trusted roots hold the
#      fake's CA, in a network namespace of its own where the fake listens on
#      port 443, so the shipped program is run as it is, unchanged.
#
#   scripts/check-debian.sh [RELEASE...]
#
# Needs root (debootstrap, chroot, a network namespace) and the test
# packages (scripts/deps.sh test; the fake is built in build/release-tools).
# The debootstrapped roots are kept in $TARNWELL_ROOTS (default
# /var/cache/tarnwell/roots), with the .debs their apt downloaded, and reused;
# every check works on a copy. Keeps the logs of deps.sh (with apt's plans)
# and of the run in build/package/RELEASE-{deps,run}.log. Prints one line per
# check and ends with "debian: N checks passed"; exits non-zero at the first
# failure.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
export LC_ALL=C # for sort and join
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

releases=("$@")
[[ ${#releases[@]} -eq 0 ]] && releases=(bookworm trixie)
cache="${TARNWELL_ROOTS:-/var/cache/tarnwell/roots}"
readonly key=check-key
readonly secret=check-secret
readonly service_name=api.velrin.com # the shipped program's VELRIN_BASE_URL

if [[ $(id -u) -ne 0 ]]; then
  echo "check-debian.sh needs root (debootstrap, chroot, a network namespace)" >&2
  exit 1
fi

passed=0
ok() {
  echo "debian: ok: $*"
  passed=$((passed + 1))
}
fail() {
  echo "debian: FAILED: $1" >&2
  exit 1
}

scripts/deps.sh debootstrap iproute2 openssl >&2
echo "Building the package and the fake service ..." >&2
deb="$(scripts/package.sh build/package)"
version="$(dpkg-deb -f "$deb" Version)"
cmake --preset release-tools >/dev/null
cmake --build build/release-tools -j "$(nproc)" --target velrin_fake_server >/dev/null
fake_server="$root/build/release-tools/tests/velrin_fake_server"

# This machine's Debian mirror and security mirror, as its apt sources name them.
sources="$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true)"
mirror="$(sed -nE 's/^(URIs:|deb) *(\S*\/debian\/?)( .*)?$/\2/p' <<<"$sources" | head -n 1)"
security="$(sed -nE 's/^(URIs:|deb) *(\S*\/debian-security\/?)( .*)?$/\2/p' <<<"$sources" | head -n 1)"
[[ -n "$mirror" ]] || fail "no Debian mirror in this machine's apt sources"
mirror="${mirror%/}"
security="${security:-$mirror-security}"
security="${security%/}"

scratch="$(mktemp -d /var/tmp/tarnwell-check.XXXXXX)"
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do
    [[ -n "$m" ]] && { umount "$m" 2>/dev/null || umount -l "$m" || true; }
  done
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

# The cached root of a release, made on first use.
make_base_root() {
  local release="$1" dir="$cache/$1"
  if [[ ! -d "$dir" ]]; then
    echo "Making a $release root with debootstrap from $mirror (kept in $dir) ..." >&2
    mkdir -p "$cache"
    rm -rf --one-file-system "$dir.partial"
    debootstrap --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
      "$release" "$dir.partial" "$mirror" >"$cache/$release.log" 2>&1 ||
      fail "debootstrap $release (log: $cache/$release.log)"
    mv "$dir.partial" "$dir"
  fi
}

# Sets r to a fresh copy of the release's root at $scratch/NAME, with the apt
# sources of a stock install, their updates installed, and /proc mounted.
fresh_root() {
  local release="$1"
  r="$scratch/$2"
  make_base_root "$release"
  cp -a "$cache/$release" "$r"
  printf 'deb %s %s main\ndeb %s %s-updates main\ndeb %s %s-security main\n' \
    "$mirror" "$release" "$mirror" "$release" "$security" "$release" >"$r/etc/apt/sources.list"
  cp /etc/resolv.conf "$r/etc/resolv.conf"
  mkdir -p "$cache/$release-debs"
  cp -n "$cache/$release-debs/"*.deb "$r/var/cache/apt/archives/" 2>/dev/null || true
  mount -t proc proc "$r/proc"
  mounted+=("$r/proc")
  mount -t devpts devpts "$r/dev/pts"
  mounted+=("$r/dev/pts")
  in_root "$r" apt-get update -qq
  # Up to date with its own suites, as the installer leaves a new system.
  in_root "$r" apt-get upgrade -y -qq >"$scratch/$2-upgrade.log" 2>&1 ||
    fail "$release: apt-get upgrade (log: $scratch/$2-upgrade.log)"
}

in_root() {
  local r="$1"
  shift
  chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# Keeps what apt downloaded for the next run, and unmounts the root.
done_with_root() {
  local release="$1" r="$2"
  cp -n "$r/var/cache/apt/archives/"*.deb "$cache/$release-debs/" 2>/dev/null || true
  umount "$r/dev/pts" "$r/proc"
  mounted=("${mounted[@]/"$r/proc"/}")
  mounted=("${mounted[@]/"$r/dev/pts"/}")
}

versions() { in_root "$1" dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' | awk '$1 == "ii" {print $2, $3}' | sort; }

# The packages of BEFORE whose version changed or that are gone in AFTER,
# other than those named in ALLOWED (a list with blanks).
changed() {
  local before="$1" after="$2" allowed="$3"
  join -a 1 "$before" "$after" | awk -v allowed=" $allowed " \
    'NF != 3 || $2 != $3 { if (index(allowed, " " $1 " ") == 0) print }'
}

# A key and certificate for the service's name, signed by a CA of the check's own.
tls="$scratch/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tarnwell check CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$service_name" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$service_name" >"$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext.cnf" -out "$tls/server.pem" 2>/dev/null

# 60 passes, of which two fail.
{
  echo "Pass ID,Holder"
  for i in $(seq 1 60); do printf 'CHK%011d,Holder %d\n' "$i" "$i"; done
} >"$scratch/passes.csv"
printf 'CHK00000000017,404,Not Found,Record is not found\nCHK00000000042,409,Conflict,Pass is locked\n' \
  >"$scratch/fail-ids.txt"

# A package depends on the libraries of the release it was built on (one built
# on Debian 13 wants libc6 2.38 and the t64 libraries): it is installed and run
# in a root of that release only. The set-up is checked on every release.
host_release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"

for release in "${releases[@]}"; do
  echo "=== $release ==="

  # 1. The test command's set-up.
  fresh_root "$release" "$release-deps"
  versions "$r" >"$scratch/$release-deps.before"
  cp scripts/deps.sh "$r/tmp/deps.sh"
  if ! in_root "$r" bash /tmp/deps.sh test >"$scratch/$release-deps.log" 2>&1; then
    cat "$scratch/$release-deps.log" >&2
    fail "$release: scripts/deps.sh test"
  fi
  versions "$r" >"$scratch/$release-deps.after"
  allowed=""
  [[ "$release" == bookworm ]] && allowed="libcurl4 libcurl4-openssl-dev curl"
  others="$(changed "$scratch/$release-deps.before" "$scratch/$release-deps.after" "$allowed")"
  [[ -z "$others" ]] || fail "$release: scripts/deps.sh test changed: $others"
  curl_version="$(in_root "$r" dpkg-query -W -f='${Version}' libcurl4-openssl-dev)"
  in_root "$r" dpkg --compare-versions "$curl_version" ge 8.10 ||
    fail "$release: libcurl4-openssl-dev is $curl_version after scripts/deps.sh test"
  clang_major="$(in_root "$r" clang -dumpversion)"
  clang_major="${clang_major%%.*}"
  in_root "$r" dpkg-query -W "libclang-rt-$clang_major-dev" >/dev/null ||
    fail "$release: no libclang-rt-$clang_major-dev for clang $clang_major"
  new="$(join -v 2 "$scratch/$release-deps.before" "$scratch/$release-deps.after" | wc -l)"
  ok "$release: deps.sh test: $new packages added, none changed${allowed:+ but $allowed}" \
    "(libcurl4-openssl-dev $curl_version, clang $clang_major with libclang-rt-$clang_major-dev)"
  cp "$scratch/$release-deps.log" "build/package/$release-deps.log"
  done_with_root "$release" "$r"
  if [[ "$release" != "$host_release" ]]; then
    echo "debian: $release: package not installed: it was built on ${host_release:-another release}," \
      "and a package is for the release it was built on"
    continue
  fi

  # 2. The package, installed with apt.
  fresh_root "$release" "$release-package"
  versions "$r" >"$scratch/$release-package.before"
  cp "$deb" "$r/tmp/"
  if ! in_root "$r" apt-get install -y -q "/tmp/$(basename "$deb")" \
    >"$scratch/$release-install.log" 2>&1; then
    cat "$scratch/$release-install.log" >&2
    fail "$release: apt-get install $(basename "$deb")"
  fi
  versions "$r" >"$scratch/$release-package.after"
  others="$(changed "$scratch/$release-package.before" "$scratch/$release-package.after" "")"
  [[ -z "$others" ]] || fail "$release: installing the package changed: $others"
  added="$(join -v 2 "$scratch/$release-package.before" "$scratch/$release-package.after" |
    awk '{print $1}' | tr '\n' ' ')"
  ok "$release: apt-get install ./$(basename "$deb"): added ${added% }; nothing changed"

  # 3. The installed program.
  said="$(in_root "$r" tarnwell --version)"
  [[ "$said" == "tarnwell $version" ]] || fail "$release: tarnwell --version said '$said'"
  status=0
  help="$(in_root "$r" tarnwell --help)" || status=$?
  [[ $status -eq 0 && "$help" == "Usage: tarnwell"* ]] ||
    fail "$release: tarnwell --help exited $status: $help"
  ok "$release: tarnwell --version: $said; --help: usage, status 0"

  cp "$tls/ca.pem" "$r/usr/local/share/ca-certificates/tarnwell-check-ca.crt"
  in_root "$r" update-ca-certificates >/dev/null 2>&1 || fail "$release: update-ca-certificates"
  echo "127.0.0.1 $service_name" >>"$r/etc/hosts"
  mkdir -p "$r/root/run"
  cp "$scratch/passes.csv" "$r/root/run/passes.csv"
  printf '%s\n%s\n%s\n' "$key" "$secret" /root/run/passes.csv >"$scratch/answers"
  status=0
  unshare --net bash -c '
    set -u
    ip link set lo up
    fake_log="$1/fake.log"; fake_in="$1/fake.in"
    mkfifo "$fake_in"
    "$2" --port 443 --key "$3" --secret "$4" --tls-dir "$5" --fail-ids "$1/fail-ids.txt" \
      --signed-url "https://$6/" <"$fake_in" >"$fake_log" 2>&1 &
    fake=$!
    exec 3>"$fake_in"
    for _ in $(seq 1 100); do grep -q "^listening " "$fake_log" && break; sleep 0.1; done
    status=0
    chroot "$7" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root TZ=UTC \
      sh -c "cd /root/run && exec tarnwell" <"$1/answers" >"$1/run.out" 2>"$1/run.err" ||
      status=$?
    echo stop >&3
    wait "$fake"
    exit "$status"
  ' check "$scratch" "$fake_server" "$key" "$secret" "$tls" "$service_name" "$r" || status=$?
  if [[ $status -ne 0 ]]; then
    cat "$scratch/run.err" "$scratch/fake.log" >&2
    fail "$release: the installed program exited $status against the fake"
  fi
  result="$r/root/run/result.csv"
  yes="$(grep -c ',Yes,' "$result" || true)"
  no="$(grep -c ',No,' "$result" || true)"
  last="$(tail -n 1 "$scratch/run.err")"
  [[ $yes -eq 58 && $no -eq 2 ]] || fail "$release: result.csv has $yes Yes and $no No rows, not 58 and 2"
  [[ "$last" == *" Invalidating finished. Total records processed: 60." ]] ||
    fail "$release: the last log line is '$last'"
  counters="$(grep '^{' "$scratch/fake.log" | tail -n 1)"
  h2="$(sed -nE 's/.*"h2Connections":([0-9]+).*/\1/p' <<<"$counters")"
  requests="$(sed -nE 's/.*"requests":([0-9]+).*/\1/p' <<<"$counters")"
  libcurl="$(in_root "$r" dpkg-query -W -f='${Version}\n' libcurl4 libcurl4t64 2>/dev/null || true)"
  libcurl="$(grep -m 1 . <<<"$libcurl" || true)"
  protocol="HTTP/1.1"
  [[ "${h2:-0}" -gt 0 ]] && protocol="HTTP/2"
  ok "$release: the installed tarnwell ran 60 passes against the fake as https://$service_name/:" \
    "exit 0, 58 Yes and 2 No rows, $requests signed requests over $protocol (libcurl $libcurl)"
  cp "$scratch/run.err" "build/package/$release-run.log"
  done_with_root "$release" "$r"
done

echo "debian: $passed checks passed"
