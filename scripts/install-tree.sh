#!/usr/bin/env bash
# install-tree.sh <build folder> <root>: lays out <root>/bin with the programs
# and their data folders:
#   <root>/bin/kelvaro, <root>/bin/bexlin   (those the build has)
#   <root>/bin/vokpatch, <root>/tools/MorvexPatch/bin/vokdiff  (bexlin's outside programs)
#   <root>/bin/data/                        copy of install-data/data/
#   <root>/bin/ZUDData/                     copy of install-data/ZUDData/
#   <root>/bin/plugins.ini                  copy of install-data/plugins.ini
# The programs are copied, not symbolically linked, because they find their
# folder through /proc/self/exe. The end-to-end test harness
# (tests/e2e/harness.cpp, Suite::BuildTree) lays out the same tree for each
# case; keep the two in step.
set -euo pipefail
build="$1"; root="$2"
src="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "$root" ]; then
  echo "install-tree.sh: empty root folder" >&2
  exit 1
fi
mkdir -p "$root/bin"
if [ "$(cd "$root" && pwd -P)" = "/" ]; then
  echo "install-tree.sh: refusing to lay out the tree in /" >&2
  exit 1
fi
# Copies beside the target, then renames over it: a running program is never
# overwritten in place.
place() { cp -f "$1" "$2.tmp" && mv -f "$2.tmp" "$2"; }
for prog in kelvaro bexlin; do
  for cand in "$build/kelvaro/$prog" "$build/bexlin/$prog"; do
    if [ -f "$cand" ] && [ -x "$cand" ]; then place "$cand" "$root/bin/$prog"; fi
  done
done
# bexlin starts vokdiff and vokpatch from these places.
if [ -x "$build/bexlin/vokdiff" ] && [ -x "$build/bexlin/vokpatch" ]; then
  mkdir -p "$root/tools/MorvexPatch/bin"
  place "$build/bexlin/vokdiff" "$root/tools/MorvexPatch/bin/vokdiff"
  place "$build/bexlin/vokpatch" "$root/bin/vokpatch"
fi
for dir in data ZUDData; do
  if [ -d "$src/install-data/$dir" ]; then
    rm -rf "$root/bin/$dir"
    cp -r "$src/install-data/$dir" "$root/bin/$dir"
  fi
done
if [ -f "$src/install-data/plugins.ini" ]; then
  cp -f "$src/install-data/plugins.ini" "$root/bin/plugins.ini"
fi
