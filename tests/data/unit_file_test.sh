#!/usr/bin/env bash
# norq-read's systemd unit as an install makes it: for the prefix it was
# installed to, and whole by systemd-analyze verify (the program there, its
# manual page as the documentation, every key known), for the instances a
# site names and with the example drop-in an administrator adds; the example
# udev rule starts the instance that reads the name it gives the reader; and
# systemd-analyze security scores what it lets an instance do at most 2.0.
#   unit_file_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../support/checks.sh"
build=$1
command -v systemd-analyze >/dev/null ||
  skip "systemd-analyze not found (Debian package systemd, which scripts/deps installs)"
make_work unit-test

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

# What the unit lets an instance do, as systemd-analyze security scores it
# (0 for nothing beyond its work, 10 for all): at most 2.0, for each instance,
# with the drop-in too.
# score() UNIT_FILE WHAT
score() {
  local status=0
  systemd-analyze security --offline=yes "$1" >"$work/security.log" 2>&1 || status=$?
  local level
  level=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9]*\.[0-9]\).*/\1/p' "$work/security.log")
  if [ "$status" -ne 0 ] || [ -z "$level" ]; then
    cat "$work/security.log"
    fail "systemd-analyze security gave no score for $2"
  elif [ "${level/./}" -gt 20 ]; then
    grep '✗' "$work/security.log" || true
    fail "$2 scores $level in systemd-analyze security, above 2.0"
  else
    echo "$2 scores $level in systemd-analyze security"
  fi
}
rm -r "$(dirname "$unit")/norq-read@.service.d"
for instance in "${instances[@]}"; do
  score "$(dirname "$unit")/norq-read@$instance.service" "norq-read@$instance"
done
mkdir -p "$(dirname "$unit")/norq-read@.service.d"
cp "$examples/stop-when-unplugged.conf" "$(dirname "$unit")/norq-read@.service.d/"
score "$(dirname "$unit")/norq-read@$wanted.service" "norq-read@$wanted with the drop-in"

end_checks "the unit passes systemd-analyze verify and scores at most 2.0 in systemd-analyze security"
