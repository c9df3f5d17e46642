#!/usr/bin/env bash
# Installs the Debian packages tarnwell needs to build (and, with "test", to
# run its tests), and any further packages named after that, skipping those
# already installed.
#   scripts/deps.sh [test] [PACKAGE...]
set -euo pipefail

packages=(g++ cmake ninja-build libssl-dev nlohmann-json3-dev ca-certificates)
for_tests=0
if [[ "${1:-}" == "test" ]]; then
  packages+=(clang clang-format libclang-rt-14-dev googletest libgtest-dev pkg-config libnghttp2-dev)
  for_tests=1
  shift
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || status=""
  if [[ "$status" != *"install ok installed"* ]]; then
    missing+=("$p")
  fi
done

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
updated=0
apt_update() {
  if [[ $updated -eq 0 ]]; then
    "${sudo[@]}" apt-get update -qq
    updated=1
  fi
}
apt_install() {
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >&2
}

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing Debian packages: ${missing[*]}" >&2
  apt_update
  apt_install "${missing[@]}"
fi

# libcurl 8.10 or later: older ones reset HTTP/2 streams whose end comes in a
# frame of its own (the program then keeps to HTTP/1.1). Debian 13 has it in
# main; Debian 12 in its own bookworm-backports suite, set up here from the
# same mirror as the system's main archive. (apt-cache's answer is read whole
# before it is searched: under pipefail, `apt-cache ... | grep -q` fails when
# grep stops reading before apt-cache has written everything.)
curl_ok() {
  local v
  v="$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null)" || return 1
  dpkg --compare-versions "$v" ge 8.10
}
curl_policy() {
  apt-cache policy libcurl4-openssl-dev 2>/dev/null || true
}
if ! curl_ok; then
  apt_update
  if [[ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" == bookworm &&
    "$(curl_policy)" != *" 8."* ]]; then
    mirror="$(sed -n 's/^URIs: *\([^ ]*debian\/\?\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null)" ||
      mirror=""
    mirror="${mirror%%$'\n'*}"
    [[ -z "$mirror" ]] && mirror="$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)"
    if [[ -z "$mirror" ]]; then
      echo "deps.sh: cannot find the Debian mirror to add bookworm-backports from" >&2
      exit 1
    fi
    echo "Adding Debian's bookworm-backports suite for libcurl 8 ($mirror)" >&2
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" | "${sudo[@]}" tee /etc/apt/sources.list.d/tarnwell-bookworm-backports.sources >/dev/null
    "${sudo[@]}" apt-get update -qq
  fi
  echo "Installing libcurl 8 (libcurl4-openssl-dev)" >&2
  if [[ "$(curl_policy)" == *bookworm-backports* ]]; then
    apt_install -t bookworm-backports libcurl4-openssl-dev libcurl4
  else
    apt_install libcurl4-openssl-dev
  fi
  if ! curl_ok; then
    # The program runs without it; the tests and the bench, half of which
    # are over HTTP/2, would only fail one by one.
    if [[ $for_tests -eq 1 ]]; then
      echo "deps.sh: the tests need libcurl 8.10 or later for HTTP/2, and it could not be installed" >&2
      exit 1
    fi
    echo "deps.sh: libcurl 8.10 or later is not available; the program will keep to HTTP/1.1" >&2
  fi
fi
