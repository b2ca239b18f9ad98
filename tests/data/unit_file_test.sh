#!/usr/bin/env bash
# norq-read's systemd unit as an install makes it: for the prefix it was
# installed to, and whole by systemd-analyze verify (the program there, its
# manual page as the documentation, every key known), for the instances a
# site names and with the example drop-in an administrator adds; the example
# udev rule starts the instance that reads the name it gives the reader.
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
grep -qx "ExecStart=$work/usr/bin/norq-read --device /dev/%I \$NORQ_READ_OPTIONS" "$unit" ||
  fail "ExecStart does not run the program installed beside it with the instance's options: $(grep ExecStart "$unit")"

# An error fails verify; an unknown key or a doubt is only a line, which fails here too.
# verify() UNIT_FILE WHAT
verify() {
  local status=0
  MANPATH=$work/usr/share/man systemd-analyze verify "$1" >"$work/verify.log" 2>&1 || status=$?
  cat "$work/verify.log"
  [ "$status" -eq 0 ] || fail "systemd-analyze verify ended with $status for $2"
  grep -q 'norq-read' "$work/verify.log" && fail "systemd-analyze verify has something to say about $2"
  return 0
}
verify "$unit" "the template"
# Instances as a site names them: a USB adapter, a /dev/serial/by-id name
# (slashes and dashes escaped, in the state folder too), a pseudo-terminal.
by_id=$(systemd-escape --path serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 2>/dev/null)
instances=(ttyUSB0 "$by_id" pts-3)
for instance in "${instances[@]}"; do
  verify "$(dirname "$unit")/norq-read@$instance.service" "norq-read@$instance"
done

# The examples an administrator copies: the drop-in, beside the unit as in
# /etc/systemd/system, verified with every instance and the one the udev
# rule starts; that instance's device is the name the rule gives the reader.
examples=$work/usr/share/doc/norq-read/examples
rule=$examples/70-norq-read.rules
wanted=$(grep -o 'SYSTEMD_WANTS}="norq-read@[^"]*\.service"' "$rule" | sed 's/.*norq-read@//; s/\.service"$//') ||
  fail "the udev rule starts no norq-read@ instance"
link=$(grep -o 'SYMLINK+="[^"]*"' "$rule" | sed 's/^SYMLINK+="//; s/"$//') || fail "the udev rule gives no name"
[ "$(systemd-escape --path "$link" 2>/dev/null)" = "$wanted" ] ||
  fail "the udev rule names the reader /dev/$link but starts norq-read@$wanted, which reads /dev$(systemd-escape --unescape --path "$wanted")"
mkdir -p "$(dirname "$unit")/norq-read@.service.d"
cp "$examples/stop-when-unplugged.conf" "$(dirname "$unit")/norq-read@.service.d/" || fail "no drop-in among the examples"
for instance in "${instances[@]}" "$wanted"; do
  verify "$(dirname "$unit")/norq-read@$instance.service" "norq-read@$instance with the drop-in"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the unit passes systemd-analyze verify"
