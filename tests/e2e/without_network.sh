#!/usr/bin/env bash
# Runs the given program in a user and network namespace of its own with only loopback up, so that
# nothing it starts (the core's connection checks included) reaches outside the machine; exit 77
# (skipped) where the system refuses such a namespace.
set -uo pipefail
if ! unshare -rn true 2>/dev/null; then
  echo "skipped: this system refuses a network namespace (unshare -rn failed)"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
