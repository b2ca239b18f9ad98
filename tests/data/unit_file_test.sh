#!/usr/bin/env bash
# norq-read's systemd unit as an install makes it: for the prefix it was
# installed to, and whole by systemd-analyze verify (the program there, its
# manual page as the documentation, every key known).
#   unit_file_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not found (Debian package systemd, which scripts/deps installs)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/norq-unit-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
unit=$work/usr/lib/systemd/system/norq-read@.service
[ -f "$unit" ] || { echo "FAIL: no $unit"; exit 1; }
grep -qx "ExecStart=$work/usr/bin/norq-read --device /dev/%I" "$unit" ||
  fail "ExecStart does not run the program installed beside it: $(grep ExecStart "$unit")"

# An error fails verify; an unknown key or a doubt is only a line, which fails here too.
status=0
MANPATH=$work/usr/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || status=$?
cat "$work/verify.log"
[ "$status" -eq 0 ] || fail "systemd-analyze verify ended with $status"
grep -q 'norq-read' "$work/verify.log" && fail "systemd-analyze verify has something to say about the unit"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the unit passes systemd-analyze verify"
