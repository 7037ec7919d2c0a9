#!/usr/bin/env bash
# Gets the booted-system test (tst_booted_package) ready, beside the other
# tests: packs this build (unstripped, lightly compressed: the test is about
# how the package installs and runs), makes a later version of it for the
# upgrade, and has the Debian root found in the cache or made
# (booted_root.sh). Writes <build>/booted/ready, "name=value" lines for the
# test: deb, upgrade, nspawn, root; or skip=<why> (and exits 77) where that
# cannot be done here.
#
#   packaging/tests/booted_prepare.sh <source folder> <build folder> [cache folder]
set -euo pipefail
src=$1
build=$2
cache=${3:-/var/cache/lumaris-test}
out="$build/booted"
rm -rf "$out"
mkdir -p "$out"

skip() {
  echo "skipped: $*"
  echo "skip=$*" > "$out/ready"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to boot a Debian root"
[ -f "$build/CPackConfig.cmake" ] || skip "this build makes no package"
for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

started=$(date +%s)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/deb" \
  -D CPACK_STRIP_FILES=OFF -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip > "$out/cpack.log" 2>&1 ||
  { tail -n 20 "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/deb/lumaris_*.deb)

# The upgrade: the same package under a later version.
dpkg-deb -R "$deb" "$out/upgrade"
sed -i 's/^Version: \(.*\)$/Version: \1+upgrade1/' "$out/upgrade/DEBIAN/control"
dpkg-deb -Zgzip -b "$out/upgrade" "$out/lumaris_upgrade.deb" >/dev/null
rm -rf "$out/upgrade"
packed=$(date +%s)

status=0
"$src/packaging/tests/booted_root.sh" "$cache" "$deb" > "$out/root.log" 2>&1 || status=$?
if [ "$status" = 77 ]; then
  skip "$(sed -n 's/^skipped: //p' "$out/root.log" | tail -n1)"
elif [ "$status" != 0 ]; then
  tail -n 20 "$out/root.log"
  exit "$status"
fi
{
  echo "deb=$deb"
  echo "upgrade=$out/lumaris_upgrade.deb"
  grep -E '^(nspawn|root)=' "$out/root.log"
} > "$out/ready"
echo "packed in $((packed - started)) s, root ready in $(($(date +%s) - packed)) s"
cat "$out/ready"
