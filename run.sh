#!/usr/bin/env bash
# Builds Release, assembles the install tree in ./install and runs kelvaro
# from it with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
./scripts/deps.sh >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_TESTS=OFF -DMORVEX_BENCH=OFF >&2
cmake --build build-release -j "$(nproc)" >&2
./scripts/install-tree.sh build-release "$here/install" >&2
if [ ! -x "$here/install/bin/kelvaro" ]; then
  echo "run.sh: this build has no kelvaro program yet" >&2
  exit 1
fi
exec "$here/install/bin/kelvaro" "$@"
