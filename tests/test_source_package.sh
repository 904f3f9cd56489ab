#!/bin/bash
# Builds the Debian source package (debian/) the way Debian builds, with
# dpkg-buildpackage -us -uc, from a copy of the tree, and holds it against
# the package cpack makes from the build tree: the same files with the same
# modes, the same dependencies, lintian quiet at --pedantic on both the
# source and the binary package.
#
# test_source_package.sh <source dir> <build dir> <version>
set -uo pipefail
src=$1 build=$2 version=$3

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pelorin-source-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The tree as it is (committed or not), without build folders or anything
# git ignores.
tree="$work/pelorin-$version"
mkdir -p "$tree"
if ! (cd "$src" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$tree"; then
  echo "FAIL: the source tree could not be copied (is it a git checkout?)"
  exit 1
fi

check "debian/changelog names version $version" \
  bash -c '[ "$(dpkg-parsechangelog -l "$1" -S Version)" = "$2" ]' _ "$tree/debian/changelog" "$version"

if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc </dev/null >"$work/build.log" 2>&1); then
  tail -40 "$work/build.log"
  echo "FAIL: dpkg-buildpackage -us -uc"
  exit 1
fi
ok "dpkg-buildpackage -us -uc built the source and binary packages"
deb="$work/pelorin_${version}_amd64.deb"
changes="$work/pelorin_${version}_amd64.changes"
check "it wrote $(basename "$deb")" [ -f "$deb" ]
check "it wrote the native source $(basename "$work/pelorin_${version}.tar.xz")" [ -f "$work/pelorin_${version}.tar.xz" ]

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" </dev/null >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
cpack_deb="$work/cpack/pelorin_${version}_amd64.deb"

# Paths, modes and link targets; the top folder entry only dpkg-deb writes.
listing() { dpkg-deb -c "$1" | awk '$6 != "./" { print $1, $6, $7, $8 }' | sort; }
if diff <(listing "$cpack_deb") <(listing "$deb") >"$work/files.diff"; then
  ok "both packages hold the same files with the same modes"
else
  cat "$work/files.diff"
  fail "the packages hold different files (< cpack, > dpkg-buildpackage)"
fi
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//' | sort; }
if diff <(depends "$cpack_deb") <(depends "$deb") >"$work/depends.diff"; then
  ok "both packages have the same dependencies"
else
  cat "$work/depends.diff"
  fail "the packages' dependencies differ"
fi
for field in Section Priority Architecture Recommends; do
  check "$field is the same in both" [ "$(dpkg-deb -f "$cpack_deb" "$field")" = "$(dpkg-deb -f "$deb" "$field")" ]
done

if command -v lintian >/dev/null 2>&1; then
  out="$(lintian --pedantic -I --tag-display-limit 0 "$changes" 2>&1 | grep -E "^[EWIP]: ")"
  check "lintian --pedantic finds nothing in the source and binary packages${out:+: $out}" [ -z "$out" ]
fi

echo
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all source package checks passed"
