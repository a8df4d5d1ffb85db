#!/usr/bin/env bash
# Runs the given program inside a new user and network namespace; exit 77 (skipped) where the system
# refuses one or lacks what the tests need.
set -uo pipefail
if ! unshare -rn true 2>/dev/null; then
  echo "skipped: this system refuses a network namespace (unshare -rn failed)"
  exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "skipped: the ip tool (iproute2) is missing"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "skipped: /dev/net/tun is missing"
  exit 77
fi
exec unshare -rn "$@"
