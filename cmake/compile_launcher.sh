#!/bin/sh
# Runs a compile through the compiler cache given before it. A precompiled header is made with
# `-include cmake_pch.hxx`, and where the previous cmake_pch.hxx.gch is still beside that header the
# cache takes it for a precompiled header in use: it keys the new one on the old one's bytes rather
# than on the header's text, so a header list or a header that changed can be handed the old copy
# back, and the folder then fails where a fresh one builds. The old copy goes before the cache looks.
prev=
out=
makes_header=
for arg in "$@"; do
  if [ "$prev" = -o ]; then
    out=$arg
  elif [ "$prev" = -x ] && [ "$arg" = c++-header ]; then
    makes_header=1
  fi
  prev=$arg
done
if [ -n "$makes_header" ] && [ -n "$out" ]; then
  rm -f -- "$out"
fi
exec "$@"
