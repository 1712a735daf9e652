#!/usr/bin/env bash
# ./run.sh <kelvaro arguments>: builds Release (in build-release), assembles
# the install tree and runs kelvaro from it, in the caller's working folder.
#
# The tree goes to $KELVARO_ROOT when it is set (for example the user's
# content folder), else to install/ in the checkout, which git ignores:
#   <root>/bin/kelvaro, <root>/bin/ZUDData/, <root>/bin/data/
# The asset database and the user-data folders live in <root> itself.
#
# Everything the build prints goes to standard error, so standard output is
# kelvaro's own, and the exit status is kelvaro's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="${KELVARO_ROOT:-$here/install}"
case "$root" in
  /*) ;;
  *) root="$PWD/$root" ;;
esac
(
  cd "$here"
  ./scripts/deps.sh
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_TESTS=OFF -DMORVEX_BENCH=OFF
  cmake --build build-release -j "$(nproc)"
  ./scripts/install-tree.sh build-release "$root"
) >&2
if [ ! -x "$root/bin/kelvaro" ]; then
  echo "run.sh: the build did not produce $root/bin/kelvaro" >&2
  exit 1
fi
exec "$root/bin/kelvaro" "$@"
