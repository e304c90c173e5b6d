#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and holds it to lintian: any
# error fails. Also checks what lintian does not: the debug symbols of every program are
# in vorna-dbgsym under its build ID, the maintainer scripts are there, and the changelog
# names the package's version.
# lintian_test.sh BUILD_DIR SANITIZED ; exit 77 (skipped) with the reason printed.
set -euo pipefail
build=$1 sanitized=$2
if ! command -v lintian >/dev/null; then
  echo "SKIPPED: lintian is not installed here (scripts/setup.sh installs it)"
  exit 77
fi
if [ "$sanitized" = ON ]; then
  echo "SKIPPED: a sanitizer build is not what gets packaged"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack could not build the package"
  exit 1
fi
shopt -s nullglob
debs=("$work"/vorna_*.deb) ddebs=("$work"/vorna-dbgsym_*.ddeb)
if [ ${#debs[@]} -ne 1 ] || [ ${#ddebs[@]} -ne 1 ]; then
  ls -l "$work"
  echo "FAILED: expected one vorna .deb and one vorna-dbgsym .ddeb"
  exit 1
fi
failed=0

# lintian reads a .ddeb by the name of a .deb.
cp "${ddebs[0]}" "$work/dbgsym.deb"
for package in "${debs[0]}" "$work/dbgsym.deb"; do
  if ! lintian --fail-on error --tag-display-limit 0 "$package" >"$work/lintian.log" 2>&1; then
    echo "FAILED: lintian reports errors on $(basename "$package"):"
    failed=1
  fi
  cat "$work/lintian.log"
done

dpkg-deb -x "${debs[0]}" "$work/root"
dpkg-deb -x "${ddebs[0]}" "$work/dbgsym"
for program in vorna vornactl vorna-companion; do
  binary="$work/root/usr/bin/$program"
  id=$(readelf -n "$binary" | sed -n 's/.*Build ID: *//p')
  debug="$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  if [ -z "$id" ] || [ ! -f "$debug" ]; then
    echo "FAILED: no debug symbols of $program (build ID \"$id\") in vorna-dbgsym"
    failed=1
  elif ! readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info'; then
    echo "FAILED: the debug file of $program holds no .debug_info"
    failed=1
  fi
  if readelf -S "$binary" | grep -q -e '\.debug_info' -e '\.symtab'; then
    echo "FAILED: $program is not stripped"
    failed=1
  fi
done
for script in postinst prerm postrm; do
  if ! dpkg-deb -I "${debs[0]}" "$script" >/dev/null 2>&1; then
    echo "FAILED: the package has no $script"
    failed=1
  fi
done
# A new version needs its changelog entry (lintian does not compare them).
version=$(dpkg-deb -f "${debs[0]}" Version)
top=$(gzip -dc "$work/root/usr/share/doc/vorna/changelog.gz" | head -n 1)
if [[ "$top" != "vorna ($version) "* ]]; then
  echo "FAILED: the changelog starts with \"$top\", not with version $version"
  failed=1
fi
if [ $failed -eq 0 ]; then
  echo "$(basename "${debs[0]}") and $(basename "${ddebs[0]}") pass lintian without errors"
fi
exit $failed
