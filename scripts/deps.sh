#!/usr/bin/env bash
# Installs the Debian packages tarnwell needs to build (and, with "test", to
# run its tests), and any further packages named after that, skipping those
# already installed.
#   scripts/deps.sh [test] [PACKAGE...]
set -euo pipefail

packages=(g++ cmake ninja-build libcurl4-openssl-dev libssl-dev nlohmann-json3-dev ca-certificates)
if [[ "${1:-}" == "test" ]]; then
  packages+=(clang libclang-rt-14-dev googletest libgtest-dev pkg-config libnghttp2-dev)
  shift
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing Debian packages: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >&2
