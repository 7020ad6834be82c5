#!/bin/sh
# Scale-out test: three instances in three network namespaces behind nginx on one folder.
#   IMAGESERVICE_BIN=build/imageservice tests/scaleout/run.sh
# Needs root (network namespaces), ip, nginx, python3 with PIL. Exit 77: skipped.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v unshare >/dev/null; then
  echo "skipped: needs root, ip and unshare" >&2
  exit 77
fi
[ -x "$(command -v nginx || echo /usr/sbin/nginx)" ] || { echo "skipped: no nginx" >&2; exit 77; }
# Inside a chroot whose root is no mount point (a debootstrap folder), a mount namespace cannot be
# made; the test needs one, so it is skipped there rather than failed.
if ! unshare -n -m true 2>/dev/null; then
  echo "skipped: no mount namespace can be made here (a chroot whose root is not a mount point?)" >&2
  exit 77
fi
# A network and mount namespace of its own: the instances' namespaces, their links and nginx's
# port are invisible to the rest of the machine, and vanish with this process whatever happens.
# Debian's own python3 by default, where python3-pil installs.
python=${PYTHON3:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3 )}
exec timeout -k 10 300 unshare -n -m sh -c 'ip link set lo up && exec "$0" "$1"' "$python" "$here/scaleout.py"
