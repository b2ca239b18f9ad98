#!/usr/bin/env bash
# What norq-read asks of the kernel while it reads a simulated reader into a
# broker of the test's own (with a password file, discovery, its spool through
# a link with a file in it to set aside, and the reader gone and back) lies within what its unit allows: every system
# call in the unit's SystemCallFilter=, every socket of a family in its
# RestrictAddressFamilies=, no memory both writable and executable
# (MemoryDenyWriteExecute=). A machine without systemd as its init cannot
# run the unit itself; this is what its sandbox would refuse.
#   unit_sandbox_test.sh BUILD_DIR SANITIZED
set -euo pipefail
source "$(dirname "$0")/../support/checks.sh"
build=$1
sanitized=$2
case "$sanitized" in ON | on | 1 | TRUE | true | YES | yes) skip "a sanitizer's runtime makes calls of its own" ;; esac
for tool in strace systemd-analyze mosquitto mosquitto_sub python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    skip "$tool not found (Debian packages strace, systemd, mosquitto, mosquitto-clients, python3: scripts/deps --tests)"
done
make_work sandbox-test

cmake --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
unit=$work/usr/lib/systemd/system/norq-read@.service

# Every system call of the groups and names given, one a line.
# expand NAME...
expand() {
  local name
  for name in "$@"; do
    if [[ "$name" == @* ]]; then
      systemd-analyze syscall-filter "$name" | sed -n '2,$p' | sed 's/^ *//; /^#/d; /^$/d' | while read -r inner; do
        expand "$inner"
      done
    else
      echo "$name"
    fi
  done
}
allowed=$work/allowed
: >"$allowed.in"
: >"$allowed.out"
while read -r value; do
  if [[ "$value" == "~"* ]]; then
    # shellcheck disable=SC2086
    expand ${value#\~} >>"$allowed.out"
  else
    # shellcheck disable=SC2086
    expand $value >>"$allowed.in"
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s "$allowed.in" ] || fail "the unit has no SystemCallFilter= that allows a list"
sort -u "$allowed.in" >"$allowed.sorted.in"
sort -u "$allowed.out" >"$allowed.sorted.out"
comm -23 "$allowed.sorted.in" "$allowed.sorted.out" >"$allowed"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")

# The broker, on a port free a moment ago.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\n' "$port" "$(id -un)" >"$work/broker.conf"
PATH=$PATH:/usr/sbin mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t site/door1/card -C 1 -W 30 >"$work/card.txt" 2>&1 &
cards=$!
pids+=("$cards")

sim() {
  "$build/norq-reader-sim" --link "$work/reader" --script "silence:500,valid=11:22:33:44:55:600,silence:600000" \
    >"$work/sim.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
}
sim
first_sim=${pids[-1]}
printf 'secret\n' >"$work/password"
chmod 600 "$work/password"
# The spool through a link, as the unit's state directory is, and holding a
# file to set aside: the calls of the walk to it and of the setting aside.
mkdir -m 700 "$work/spool"
printf 'no card\n' >"$work/spool/00000000000000000001.card"
ln -s spool "$work/state"
strace -f -qq -o "$work/trace" "$build/norq-read" --device "$work/reader" \
  --mqtt "mqtt://door@127.0.0.1:$port/site/door1" --mqtt-password-file "$work/password" --name door1 \
  --spool "$work/state" --ha-discovery >"$work/read.out" 2>"$work/read.err" &
traced=$!
pids+=("$traced")
wait "$cards" || fail "no card reached the broker: $(cat "$work/card.txt" "$work/read.err")"
[ -e "$work/spool/00000000000000000001.card.refused" ] || fail "the file in the spool was not set aside: $(cat "$work/read.err")"
# The reader gone and back: the device watch and its look into /proc.
kill "$first_sim"
sleep 1.5
sim
for _ in $(seq 100); do grep -q 'is back' "$work/read.err" && break; sleep 0.1; done
grep -q 'is back' "$work/read.err" || fail "the reader was not found again: $(cat "$work/read.err")"
kill -TERM "$(pgrep -P "$traced")"
wait "$traced" || fail "norq-read did not end with status 0: $(cat "$work/read.err")"

sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$work/trace" | sort -u >"$work/called"
[ -s "$work/called" ] || fail "strace saw no system call"
outside=$(comm -23 "$work/called" "$allowed" | tr '\n' ' ')
[ -z "$outside" ] || fail "system calls the unit's SystemCallFilter= refuses: $outside"
for family in $(sed -n 's/^[0-9]* *socket(\(AF_[A-Z0-9]*\),.*/\1/p' "$work/trace" | sort -u); do
  [[ " $families " == *" $family "* ]] || fail "a socket of $family, which RestrictAddressFamilies= refuses"
done
if grep -E '(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|(mmap|mprotect)\(.*PROT_EXEC\|PROT_WRITE' "$work/trace"; then
  fail "memory both writable and executable, which MemoryDenyWriteExecute= refuses"
fi

end_checks "norq-read's $(wc -l <"$work/called") system calls and its sockets lie within the unit's sandbox"
