#!/usr/bin/env bash
# A Debian 12 root that boots with systemd-nspawn, for the test that installs
# the package on a booted system (tst_booted_package). It is made once with
# debootstrap and kept outside the clone. The booted system has no network,
# so what a .deb needs is fetched into the root's apt cache beforehand (with
# this machine's network and its Debian mirror); that root is kept as well,
# by the .deb's Depends, so later runs fetch nothing.
#
#   packaging/tests/booted_root.sh <cache folder> <.deb>
#
# Prints "nspawn=<program>" and "root=<tarball>". Exits 77 (skipped), saying
# why, where it cannot be made here: not root, or nothing cached and no way
# to fetch it. This machine gets nothing installed: systemd-nspawn and
# debootstrap, where they are missing, are unpacked into the cache.
set -euo pipefail
cache=$1
deb=$2

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to make and boot a Debian root"
for tool in apt-get apt-cache dpkg-deb tar sha256sum unshare chroot flock; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

mkdir -p "$cache"
chmod 700 "$cache"
# One run at a time makes or changes the cache; the others wait and reuse it.
exec 9>"$cache/lock"
flock 9

# The mirror this machine's apt uses.
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)\/\?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*\/debian\)\/\? bookworm .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
security=$(sed -n 's/^URIs: *\(http[^ ]*\/debian-security\)\/\?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[ -n "$security" ] || security=http://deb.debian.org/debian-security

# Packages of this machine's Debian, unpacked into the cache (never
# installed): systemd-nspawn with the library of its own version, debootstrap.
fetch() {
  local into=$1; shift
  local work
  work=$(mktemp -d "$cache/fetch-XXXXXX")
  chmod 755 "$work"
  if ! (cd "$work" && apt-get download -q "$@" >/dev/null 2>&1); then
    apt-get update -q >/dev/null 2>&1 || true
    (cd "$work" && apt-get download -q "$@" >/dev/null 2>&1) || { rm -rf "$work"; return 1; }
  fi
  mkdir -p "$into"
  for p in "$work"/*.deb; do dpkg-deb -x "$p" "$into"; done
  rm -rf "$work"
}
candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '(none)' || true; }

tools="$cache/tools"
if command -v systemd-nspawn >/dev/null; then
  nspawn=$(command -v systemd-nspawn)
else
  nspawn="$tools/nspawn"
  if [ ! -x "$nspawn" ]; then
    version=$(candidate systemd-container)
    [ -n "$version" ] || { apt-get update -q >/dev/null 2>&1 || true; version=$(candidate systemd-container); }
    [ -n "$version" ] || skip "systemd-nspawn is not installed, and apt knows no systemd-container to unpack"
    fetch "$tools" "systemd-container=$version" "libsystemd-shared=$version" ||
      skip "systemd-nspawn is not installed and cannot be fetched (no network?)"
    library=$(dirname "$(find "$tools/usr/lib" -name 'libsystemd-shared-*.so' | head -n1)")
    printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$library" "$tools/usr/bin/systemd-nspawn" > "$nspawn.new"
    chmod 755 "$nspawn.new"
    mv "$nspawn.new" "$nspawn"
  fi
fi
"$nspawn" --version >/dev/null 2>&1 || skip "systemd-nspawn does not run here"

# The base root: what the recipe boots with.
includes=systemd,systemd-sysv,dbus,sudo,iproute2,procps
base="$cache/base-$(printf 'bookworm minbase %s %s' "$includes" "$mirror" | sha256sum | cut -c1-16).tar"
if [ ! -s "$base" ]; then
  if command -v debootstrap >/dev/null; then
    debootstrap=(debootstrap)
  else
    [ -x "$tools/usr/sbin/debootstrap" ] || fetch "$tools" debootstrap ||
      skip "no Debian root is cached, and debootstrap cannot be fetched (no network?)"
    debootstrap=(env "DEBOOTSTRAP_DIR=$tools/usr/share/debootstrap" "$tools/usr/sbin/debootstrap")
  fi
  work=$(mktemp -d "$cache/base-XXXXXX")
  # The root's own folder: mktemp makes it private, and the archive keeps
  # that, which would shut every service that drops root out of its files.
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  if ! "${debootstrap[@]}" --variant=minbase --include="$includes" bookworm "$work" "$mirror" > "$cache/debootstrap.log" 2>&1; then
    tail -n 5 "$cache/debootstrap.log"
    skip "debootstrap could not make a Debian root from $mirror (no network?)"
  fi
  tar -C "$work" -cf "$base.new" .
  mv "$base.new" "$base"
  rm -rf "$work"
  trap - EXIT
fi

# The root with what the .deb needs in its apt cache, by its Depends (and
# the base it was made from).
depends=$(dpkg-deb --field "$deb" Depends)
root="$cache/root-$(printf '%s\n%s\n' "$(basename "$base")" "$depends" | sha256sum | cut -c1-16).tar"
if [ ! -s "$root" ]; then
  work=$(mktemp -d "$cache/root-XXXXXX")
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  tar -C "$work" -xf "$base"
  cp "$deb" "$work/tmp/package.deb"
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
    "$mirror" "$mirror" "$security" > "$work/etc/apt/sources.list"
  # In a mount namespace of its own: nothing stays mounted, whatever fails.
  if ! unshare --mount --propagation private -- sh -euc '
    root=$1
    for fs in proc sys dev; do mount --rbind "/$fs" "$root/$fs"; done
    rm -f "$root/etc/resolv.conf"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive apt-get -q update
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get -q -y --no-install-recommends install --download-only /tmp/package.deb
  ' sh "$work" > "$cache/fetch.log" 2>&1; then
    tail -n 5 "$cache/fetch.log"
    skip "the packages the .deb needs cannot be fetched (no network?)"
  fi
  rm -f "$work/tmp/package.deb"
  tar -C "$work" -cf "$root.new" .
  mv "$root.new" "$root"
  rm -rf "$work"
  trap - EXIT
  # Roots of earlier Depends go, but for the newest other one.
  ls -t "$cache"/root-*.tar | tail -n +3 | xargs -r rm -f
fi
touch "$root"

echo "nspawn=$nspawn"
echo "root=$root"
