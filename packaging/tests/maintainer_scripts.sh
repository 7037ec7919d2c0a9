#!/usr/bin/env bash
# The package's maintainer scripts on a machine of their own: /etc, /var/lib
# and /run are laid over in a mount namespace (the machine's own stay as they
# are), and systemd's tools are stubs that write down what they are asked.
#
#   packaging/tests/maintainer_scripts.sh <source folder>
#
# Exit 77 (skipped) without root or without overlay mounts.
set -euo pipefail
scripts="$1/packaging/debian"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for a mount namespace"
  exit 77
fi

work="$(mktemp -d /tmp/lumaris-maintainer-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{etc-upper,etc-work,var-upper,var-work,bin}
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 0\n' "$tool" "$work" > "$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done

export WORK="$work" SCRIPTS="$scripts"
# Not exec: the folder goes when the script ends, and the case's status stays.
status=0
unshare --mount --propagation private -- bash -euo pipefail -c '
fail() { echo "FAIL: $*"; echo "calls:"; cat "$WORK/calls" 2>/dev/null || true; exit 1; }
mount -t overlay lumaris-etc -o "lowerdir=/etc,upperdir=$WORK/etc-upper,workdir=$WORK/etc-work" /etc ||
  { echo "skipped: no overlay mounts here"; exit 77; }
mount -t overlay lumaris-var -o "lowerdir=/var/lib,upperdir=$WORK/var-upper,workdir=$WORK/var-work" /var/lib
mount -t tmpfs lumaris-run /run
export PATH="$WORK/bin:/usr/sbin:/usr/bin:/sbin:/bin"
unset SUDO_USER DOAS_USER PKEXEC_UID
calls() { cat "$WORK/calls" 2>/dev/null || true; }
called() { grep -qxF "$1" "$WORK/calls" 2>/dev/null; }
in_group() { id -nG "$1" | tr " " "\n" | grep -qx lumaris; }
unit=LumarisHelper.service

# The check sees a member: a user put in the group by hand is found.
useradd --no-create-home --shell /usr/sbin/nologin lumaris-test-alice
useradd --no-create-home --shell /usr/sbin/nologin lumaris-test-bob
groupadd --system lumaris-probe
usermod --append --groups lumaris-probe lumaris-test-alice
id -nG lumaris-test-alice | tr " " "\n" | grep -qx lumaris-probe || fail "the membership check sees nothing"

# A first install by root itself, where systemd does not run: the group is
# made without members, and the administrator is told how to add users.
said="$(sh "$SCRIPTS/postinst" configure "")"
getent group lumaris >/dev/null || fail "no group lumaris"
[ -z "$(getent group lumaris | cut -d: -f4)" ] || fail "a user was added without sudo"
printf "%s\n" "$said" | grep -qxF "lumaris: only root and members of the group lumaris may use the VPN; add a user with: usermod -aG lumaris <user>" ||
  fail "root'"'"'s install did not say how to add users: $said"

# An install through sudo: the installing user joins the group, the unit is
# enabled for the next boot and nothing is started.
: > "$WORK/calls"
said="$(SUDO_USER=lumaris-test-alice sh "$SCRIPTS/postinst" configure "")"
printf "%s\n" "$said" | grep -qxF "lumaris: added lumaris-test-alice to the group lumaris (it counts from the app'"'"'s next connection to the service)" ||
  fail "the install did not say whom it added: $said"
printf "%s\n" "$said" | grep -q "add a user with" && fail "the hint came with a member in the group"
getent group lumaris >/dev/null || fail "no group lumaris"
[ "$(getent group lumaris | cut -d: -f3)" -lt 1000 ] || fail "lumaris is not a system group"
in_group lumaris-test-alice || fail "the user behind sudo is not in the group"
in_group lumaris-test-bob && fail "another user is in the group"
called "deb-systemd-helper enable $unit" || fail "the unit is not enabled"
calls | grep -q "deb-systemd-invoke\|systemctl" && fail "something was started without systemd"

# An upgrade through pkexec, with systemd running: the user behind pkexec
# joins, systemd reloads and the service restarts.
: > "$WORK/calls"
mkdir -p /run/systemd/system
PKEXEC_UID="$(id -u lumaris-test-bob)" sh "$SCRIPTS/postinst" configure 0.1.11
in_group lumaris-test-bob || fail "the user behind pkexec is not in the group"
called "systemctl --system daemon-reload" || fail "systemd did not reload"
called "deb-systemd-invoke restart $unit" || fail "the service did not restart on an upgrade"

# Root is never added; a second configure changes nothing and fails nothing.
SUDO_USER=root sh "$SCRIPTS/postinst" configure 0.1.12
getent group lumaris | cut -d: -f4 | tr "," "\n" | grep -qx root && fail "root was added to the group"
[ "$(getent group lumaris | cut -d: -f4)" = "lumaris-test-alice,lumaris-test-bob" ] || fail "members: $(getent group lumaris)"

# A first install with systemd running starts the service.
: > "$WORK/calls"
sh "$SCRIPTS/postinst" configure ""
called "deb-systemd-invoke start $unit" || fail "the service did not start"

# Removal stops the service and masks its state; purge forgets it and the
# helper'"'"'s data folder.
: > "$WORK/calls"
sh "$SCRIPTS/prerm" remove
called "deb-systemd-invoke stop $unit" || fail "removal did not stop the service"
sh "$SCRIPTS/postrm" remove
called "deb-systemd-helper mask $unit" || fail "removal did not mask the unit"
mkdir -p /var/lib/lumaris/run /var/lib/lumaris/logs
sh "$SCRIPTS/postrm" purge
called "deb-systemd-helper purge $unit" || fail "purge did not forget the unit"
[ ! -e /var/lib/lumaris ] || fail "purge left /var/lib/lumaris"
echo "maintainer scripts: all cases hold"
' || status=$?
exit "$status"
