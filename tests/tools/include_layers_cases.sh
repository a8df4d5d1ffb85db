#!/usr/bin/env bash
# The include check on small trees of its own: what it must refuse and what it must let through.
set -euo pipefail
check=${1:?include check script}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect PASS|FAIL NAME FILE:INCLUDE...
expect() {
  local want=$1 name=$2
  shift 2
  rm -rf "$work/src" && mkdir -p "$work/src"
  local entry
  for entry in "$@"; do
    mkdir -p "$work/src/$(dirname "${entry%%:*}")"
    printf '#include "%s"\n' "${entry#*:}" >>"$work/src/${entry%%:*}"
  done
  local got=PASS
  "$check" "$work" >"$work/out" 2>&1 || got=FAIL
  if [[ $got != "$want" ]]; then
    echo "case '$name': expected $want, got $got"
    cat "$work/out"
    exit 1
  fi
}

expect PASS "a higher folder includes a lower one" app/a.cpp:core/b.h core/b.h:util/c.h util/c.h:util/d.h
expect FAIL "a lower folder includes a higher one" core/b.h:app/a.h app/a.h:util/c.h
expect FAIL "two folders of one layer include each other" util/a.h:text/b.h text/b.h:util/c.h
expect FAIL "a loop through three folders of one layer" records/a.h:storage/b.h storage/b.h:i18n/c.h i18n/c.h:records/d.h
expect PASS "folders of one layer in one direction" storage/a.h:records/b.h storage/c.h:i18n/d.h
expect FAIL "a folder without a layer" newthing/a.h:util/b.h
echo "every include case holds"
