#!/usr/bin/env bash
# install-tree.sh <build folder> <root>: lays out <root>/bin with the programs
# and their data folders (ZUDData, data). The programs are copied, not linked,
# because they locate their folder through /proc/self/exe.
set -euo pipefail
build="$1"; root="$2"
src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/bin"
for prog in kelvaro bexlin; do
  for cand in "$build/kelvaro/$prog" "$build/bexlin/$prog"; do
    if [ -x "$cand" ]; then cp -f "$cand" "$root/bin/$prog.tmp" && mv -f "$root/bin/$prog.tmp" "$root/bin/$prog"; fi
  done
done
for dir in data ZUDData; do
  if [ -d "$src/install-data/$dir" ]; then
    rm -rf "$root/bin/$dir"
    cp -r "$src/install-data/$dir" "$root/bin/$dir"
  fi
done
