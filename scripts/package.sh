#!/usr/bin/env bash
# Builds the Debian package tarnwell_<version>_<arch>.deb from the release
# preset, in DIR (default: the current directory), installing what it needs.
# Prints the path of the package on standard output; the build's own output
# goes to standard error.
#   scripts/package.sh [DIR]
#
# The version is CMake's project(VERSION); packaging/changelog must have an
# entry for it. The package holds /usr/bin/tarnwell (stripped), its manual
# page and usr/share/doc/tarnwell/{copyright,changelog.gz,README.md.gz} with
# examples/ (the cron recipe and a sample input). A package depends on the
# libraries of the Debian release it was built on: build it on the release
# it is for. tarnwell has no
# upstream apart from this repository, so it is a native package: its version
# has no Debian revision and Debian policy (12.7) names its changelog
# changelog.gz. Depends is computed by dpkg-shlibdeps from the binary.
set -euo pipefail
# For Debian 12 and 13 only: apt, GNU tools and bash 4 or later.
[[ -r /etc/debian_version ]] || {
  echo "${0##*/} is for Debian 12 and 13; on macOS, see README.md, \"Building on macOS\"" >&2
  exit 2
}
out="$(realpath -m "${1:-.}")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
umask 022

scripts/deps.sh dpkg-dev >&2

cmake --preset release >&2
cmake --build build/release -j "$(nproc)" --target tarnwell >&2

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)"
arch="$(dpkg --print-architecture)"
changelog_version="$(dpkg-parsechangelog -l packaging/changelog -S Version)"
if [[ "$changelog_version" != "$version" ]]; then
  echo "packaging/changelog's latest entry is for $changelog_version, but the project" \
    "version is $version: add an entry for $version" >&2
  exit 1
fi

# build/package/debian is the minimal source tree the dpkg tools read;
# build/package/root becomes the package.
work="$root/build/package"
stage="$work/root"
rm -rf "$work/debian" "$stage"
mkdir -p "$work/debian" "$stage/DEBIAN" "$out"
cp packaging/control "$work/debian/control"
cp packaging/changelog "$work/debian/changelog"

DESTDIR="$stage" cmake --install build/release --prefix /usr >&2
# The flags dh_strip uses for programs.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/tarnwell"
gzip -9n "$stage/usr/share/man/man1/tarnwell.1"
doc="$stage/usr/share/doc/tarnwell"
mkdir -p "$doc"
install -m 0644 packaging/copyright "$doc/copyright"
gzip -9n <packaging/changelog >"$doc/changelog.gz"
gzip -9n <README.md >"$doc/README.md.gz"
chmod 0644 "$doc/changelog.gz" "$doc/README.md.gz"
mkdir -p "$doc/examples"
install -m 0644 packaging/examples/invalidate-from-cron.sh packaging/examples/passes.csv \
  "$doc/examples/"

(
  cd "$work"
  dpkg-shlibdeps -Tdebian/substvars root/usr/bin/tarnwell
  dpkg-gencontrol -ptarnwell -Proot -Tdebian/substvars -fdebian/files
  cd root
  find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums
)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$out/tarnwell_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage" "$deb" >&2
echo "$deb"
