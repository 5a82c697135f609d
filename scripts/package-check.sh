#!/usr/bin/env bash
# Installs a Debian package of the program into a fresh Debian 12 root with apt, as a user
# on a clean machine would, checks that the executable finds every library it loads, that
# the package laid out its files and that the program starts there and takes a second
# launch's hand-over, then removes it with apt and checks that none of its files is left. Needs root (debootstrap, chroot) and Debian's mirrors; takes a few minutes.
#
#   bash scripts/package-check.sh build/release/tarnu_0.2.1_amd64.deb [ROOT]
#
# ROOT (default: a new temporary folder, deleted afterwards) is kept when given, and a
# root bootstrapped before is used again.
set -euo pipefail
package=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "package-check needs root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || {
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

if [ $# -ge 2 ]; then
  root=$(realpath -m "$2")
else
  root=$(mktemp -d /var/tmp/tarnu-package-check.XXXXXX)
  trap 'umount "$root/dev/pts" "$root/proc" 2>/dev/null || true; rm -rf "$root"' EXIT
fi
mirror=http://deb.debian.org/debian
if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "Bootstrapping Debian 12 into $root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log" >&2; exit 1; }
  rm -f "$root.debootstrap.log"
fi
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
mountpoint -q "$root/dev/pts" || mount -t devpts devpts "$root/dev/pts"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

cp "$package" "$root/tmp/"
name=$(basename "$package")
in_root apt-get update -qq
echo "Installing $name with apt"
in_root apt-get install -y -qq "/tmp/$name" >/dev/null

files=$(in_root dpkg -L tarnu | while read -r path; do [ -d "$root$path" ] || echo "$path"; done)
echo "Installed files:"
echo "$files" | sed 's/^/  /'
missing=$(in_root ldd /usr/bin/tarnu | grep 'not found' || true)
[ -z "$missing" ] || { echo "Libraries not found:"; echo "$missing"; exit 1; } >&2
in_root apt-get install -y -qq --no-install-recommends desktop-file-utils >/dev/null
in_root desktop-file-validate /usr/share/applications/org.tarnu.app.desktop

# A first run in a desktop of its own (an X server and a session bus), then a second launch,
# which hands over to the first through the bus and ends with 0.
echo "Starting the installed program"
in_root apt-get install -y -qq --no-install-recommends xvfb xauth dbus >/dev/null
rm -rf "$root/root/.local/share/tarnu" "$root/root/.cache/tarnu" "$root/root/.config/autostart" \
  "$root/tmp/tarnu-second.status"
timeout 120 chroot "$root" env HOME=/root LANG=C.UTF-8 dbus-run-session -- \
  xvfb-run -a sh -c 'tarnu --autostart >/tmp/tarnu-first.log 2>&1 & first=$!
    for _ in $(seq 100); do [ -e /root/.local/share/tarnu/tarnu.db ] && break; sleep 0.2; done
    sleep 2; tarnu >/tmp/tarnu-second.log 2>&1; echo $? >/tmp/tarnu-second.status
    kill $first' >/dev/null 2>&1 || true
second=$(cat "$root/tmp/tarnu-second.status" 2>/dev/null || echo none)
[ "$second" = "0" ] && [ -e "$root/root/.local/share/tarnu/tarnu.db" ] || {
  echo "The installed program did not start and hand over (second launch: '$second'):"
  cat "$root/tmp/tarnu-first.log" "$root/tmp/tarnu-second.log" 2>/dev/null
  exit 1
} >&2

echo "Removing tarnu with apt"
in_root apt-get remove -y -qq tarnu >/dev/null
left=$(echo "$files" | while read -r path; do [ ! -e "$root$path" ] || echo "$path"; done)
[ -z "$left" ] || { echo "Left behind after apt remove:"; echo "$left"; exit 1; } >&2
umount "$root/dev/pts" "$root/proc"
echo "package-check: $name installs with every library it needs, starts, and is removed without a trace"
