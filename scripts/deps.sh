#!/usr/bin/env bash
# Installs the Debian packages tarnwell needs to build, skipping those already
# installed, then any further packages named on the command line.
#   scripts/deps.sh [test|http2] [PACKAGE...]
#
# Packages come from the suites the machine already uses, as apt chooses
# them; before installing, the plan (apt-get -s) is printed. Works on Debian
# 12 (bookworm) and 13 (trixie).
#
# "test" adds what the test suite needs: clang with the sanitizer runtime of
# the clang that is installed (libclang-rt-14-dev on Debian 12,
# libclang-rt-19-dev on 13), GoogleTest, libnghttp2 for the fake service,
# iproute2 for the network namespaces of the tests of dying paths, and
# libcurl 8.10 or later (as "http2" does).
#
# "http2" installs libcurl 8.10 or later, with which the program speaks
# HTTP/2 (older ones keep it to HTTP/1.1). Debian 13 has it; on Debian 12 the
# bookworm-backports suite is added from the mirror the machine already uses,
# and only libcurl's own packages are taken from it (libcurl4,
# libcurl4-openssl-dev, and curl when it is installed, whose version must
# match): a plan that would take anything else from it stops the script
# before it installs.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}

packages=(g++ cmake ninja-build libssl-dev nlohmann-json3-dev ca-certificates)
mode="build"
case "${1:-}" in
  test)
    packages+=(clang clang-format clang-tidy googletest libgtest-dev pkg-config libnghttp2-dev iproute2)
    mode="test"
    shift
    ;;
  http2)
    mode="http2"
    shift
    ;;
esac
# libcurl4-openssl-dev: for "test" and "http2", in a version chosen below.
[[ $mode == build ]] && packages+=(libcurl4-openssl-dev)
packages+=("$@")

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)

installed() {
  local status
  status="$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" || return 1
  [[ "$status" == *"install ok installed"* ]]
}

updated=0
apt_update() {
  if [[ $updated -eq 0 ]]; then
    "${sudo[@]}" apt-get update -qq
    updated=1
  fi
}

# Prints what apt would do for `apt-get install ARGS` (packages installed,
# upgraded or removed, with versions and suites), then does it. With
# BACKPORTS_ONLY_FOR set to a list of names, refuses, before anything is
# installed, a plan that would take any other package from a backports suite
# or remove a package.
apt_install() {
  local plan changes
  plan="$(DEBIAN_FRONTEND=noninteractive apt-get -s install --no-install-recommends "$@")"
  changes="$(grep -E '^(Inst|Remv) ' <<<"$plan" || true)"
  echo "apt-get install --no-install-recommends $*: the plan:" >&2
  sed 's/^/  /' <<<"${changes:-(nothing to do)}" >&2
  if [[ -n "${BACKPORTS_ONLY_FOR:-}" ]]; then
    local action name rest others=""
    while read -r action name rest; do
      [[ -z "$action" ]] && continue
      if [[ "$action" == Remv || "$rest" == *"-backports ["* ]] &&
        ! grep -qxF "${name%%:*}" <<<"$(tr ' ' '\n' <<<"$BACKPORTS_ONLY_FOR")"; then
        others+="  $action $name $rest"$'\n'
      fi
    done <<<"$changes"
    if [[ -n "$others" ]]; then
      echo "deps.sh: refusing: this would remove packages or take packages other than" \
        "$BACKPORTS_ONLY_FOR from backports:" >&2
      printf '%s' "$others" >&2
      return 1
    fi
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >&2
}

install_missing() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "Installing Debian packages: ${missing[*]}" >&2
    apt_update
    apt_install "${missing[@]}"
  fi
}

install_missing "${packages[@]}"

# The sanitizer runtime (ASan, UBSan, TSan, libFuzzer) of the clang that is
# installed: Debian ships it apart, in a package named after clang's major
# version.
if [[ $mode == test ]]; then
  clang_major="$(clang -dumpversion)"
  clang_major="${clang_major%%.*}"
  install_missing "libclang-rt-$clang_major-dev"
fi

[[ $mode == build ]] && exit 0

# libcurl 8.10 or later: older ones reset HTTP/2 streams whose end comes in a
# frame of its own, so the program keeps to HTTP/1.1 with them; half of the
# tests run over HTTP/2. (apt-cache's answer is read whole before it is
# searched: under pipefail, `apt-cache ... | grep -q` fails when grep stops
# reading before apt-cache has written everything.)
curl_ok() {
  local v
  v="$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null)" || return 1
  dpkg --compare-versions "$v" ge 8.10
}
curl_ok && exit 0

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
backports="$codename-backports"
apt_update
policy="$(apt-cache policy 2>/dev/null || true)"
if [[ "$codename" == bookworm && "$policy" != *"n=$backports,"* ]]; then
  mirror="$(sed -n 's/^URIs: *\([^ ]*debian\/\?\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null)" ||
    mirror=""
  mirror="${mirror%%$'\n'*}"
  [[ -z "$mirror" ]] && mirror="$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)"
  if [[ -z "$mirror" ]]; then
    echo "deps.sh: cannot find the Debian mirror to add $backports from" >&2
    exit 1
  fi
  echo "Adding Debian's $backports suite ($mirror), for libcurl's own packages only" >&2
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" "$backports" | "${sudo[@]}" tee "/etc/apt/sources.list.d/tarnwell-$backports.sources" >/dev/null
  "${sudo[@]}" apt-get update -qq
  policy="$(apt-cache policy 2>/dev/null || true)"
fi

curl_packages=(libcurl4 libcurl4-openssl-dev)
# curl requires the libcurl4 of its own version: it moves with it, or apt
# would remove it.
installed curl && curl_packages+=(curl)
if [[ "$policy" == *"n=$backports,"* ]]; then
  BACKPORTS_ONLY_FOR="${curl_packages[*]}" apt_install "${curl_packages[@]/%//$backports}"
else
  apt_install libcurl4-openssl-dev
fi
curl_ok && exit 0
# The program runs without it: only with "test" or "http2" is it required.
echo "deps.sh: libcurl 8.10 or later (for HTTP/2) could not be installed on $codename" >&2
exit 1
