#!/usr/bin/env bash
# A precompiled header made again through the launcher and the compiler cache, after its header changed
# while the old copy lay beside it and the cache held what was once made from that copy: the new
# copy holds the header's new text.
set -euo pipefail
launcher=$(realpath "${1:?compile launcher}")
command -v ccache >/dev/null || { echo "ccache is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export CCACHE_DIR="$work/cache" CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
: >empty.cxx
make_header() { "$launcher" ccache g++ -x c++-header -include "$work/shared.hxx" -o shared.hxx.gch -c empty.cxx; }

echo 'constexpr int shared_version = 1;' >shared.hxx
make_header
cp shared.hxx.gch first.gch
# Made again beside the first copy: what the cache would hand back for that copy, had it keyed on it.
make_header
cp first.gch shared.hxx.gch
echo 'constexpr int shared_version = 2;' >shared.hxx
make_header
echo 'static_assert(shared_version == 2);' >user.cpp
if ! g++ -Winvalid-pch -include "$work/shared.hxx" -c user.cpp -o user.o; then
  echo "the precompiled header made again holds the header's old text"
  exit 1
fi
