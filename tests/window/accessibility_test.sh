#!/usr/bin/env bash
# Runs accessibility_test.py in a D-Bus session of its own, once what it needs
# is there (scripts/deps installs it when missing).
#   accessibility_test.sh NORQ_DEMO SCRIPTS_DEPS
# Exit 77 (skipped) only when something it needs cannot be had, named.
set -uo pipefail
demo=$1
deps=$2
here=$(cd "$(dirname "$0")" && pwd)

missing() {
  command -v dbus-run-session >/dev/null || echo "dbus-run-session (dbus-daemon)"
  command -v Xvfb >/dev/null || echo "Xvfb (xvfb)"
  [ -x /usr/libexec/at-spi-bus-launcher ] || echo "at-spi-bus-launcher (at-spi2-core)"
  /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
    echo "the Atspi bindings of /usr/bin/python3 (python3-gi, gir1.2-atspi-2.0)"
  /usr/bin/python3 -c 'import Xlib.ext.xtest' 2>/dev/null || echo "python3-xlib"
  # Under the sanitizers the suppression below matches a function's name.
  [ -z "${ASAN_OPTIONS:-}" ] || command -v llvm-symbolizer >/dev/null || echo "llvm-symbolizer (llvm)"
}

if [ -n "$(missing)" ]; then
  "$deps" --tests >&2 || true
  lacking=$(missing | paste -sd ';')
  if [ -n "$lacking" ]; then
    echo "SKIP: cannot be installed here: $lacking"
    exit 77
  fi
fi
# Under the sanitizers: Qt's libraries have no frame pointers, so a leak's
# stack is only whole with the slow unwinder, which the suppression needs.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/atspi_key_copies.supp:print_suppressions=0"
fi
exec dbus-run-session -- /usr/bin/python3 "$here/accessibility_test.py" "$demo"
