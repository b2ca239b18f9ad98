#!/usr/bin/env bash
# docs/norq-read.md's pipe from norq-read to an MQTT broker, against the simulated
# reader and a mosquitto broker of the test's own on a free local port:
#   norq-read --json --device PATH | mosquitto_pub -l -t site/door1/cards
# Each card is one message, a JSON object; SIGTERM ends the pipe with status 0.
#   mqtt_pipe_test.sh NORQ_READ NORQ_READER_SIM
set -euo pipefail
read=$1
sim=$2
broker=$(PATH=$PATH:/usr/sbin command -v mosquitto || true)
for tool in "$broker" "$(command -v mosquitto_pub || true)" "$(command -v mosquitto_sub || true)"; do
  if [ -z "$tool" ]; then
    echo "SKIP: mosquitto, mosquitto_pub or mosquitto_sub not found (Debian packages mosquitto and"
    echo "mosquitto-clients, which scripts/deps installs)"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/norq-mqtt-test.XXXXXX")
# Job control: each background job is a process group of its own, so that
# ending a job ends everything in it, the pipe's norq-read and mosquitto_pub
# too. Only jobs the shell has not yet seen end: their groups are still theirs.
set -m
cleanup() {
  for group in $(jobs -p); do kill -TERM -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
# Waits up to 10 s for a command to succeed.
wait_for() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
}

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/broker.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
log_dest stderr
log_type all
CONF
"$broker" -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
wait_for mosquitto_pub -h 127.0.0.1 -p "$port" -t norq/probe -n 2>/dev/null ||
  { echo "FAIL: the broker does not take connections"; cat "$work/broker.log"; exit 1; }

# A card, none, another card, the first again: three messages.
mosquitto_sub -h 127.0.0.1 -p "$port" -t site/door1/cards -C 3 -W 30 >"$work/messages" &
subscriber=$!
wait_for grep -q 'Received SUBSCRIBE' "$work/broker.log" || { echo "FAIL: no subscription"; exit 1; }
"$sim" --link "$work/reader" --script "valid=12:34:56:78:9A:1000,silence:1200,valid=0A:0B:0C:0D:0E:1000,silence:1200" \
  >/dev/null &
wait_for test -L "$work/reader" || { echo "FAIL: the simulator made no link"; exit 1; }

# norq-read's pid comes from the shell that becomes it.
(
  set -o pipefail
  sh -c 'echo $$ >"$1"; exec "$2" --json --device "$3"' sh "$work/read.pid" "$read" "$work/reader" |
    mosquitto_pub -h 127.0.0.1 -p "$port" -l -t site/door1/cards
) &
pipe=$!
status=0
wait "$subscriber" || status=$?
echo "messages:"
cat "$work/messages"
[ "$status" -eq 0 ] || { echo "FAIL: mosquitto_sub ended with $status (no three messages in 30 s)"; exit 1; }
kill -TERM "$(cat "$work/read.pid")"
status=0
wait "$pipe" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: the pipe ended with $status after SIGTERM"; exit 1; }

/usr/bin/python3 - "$work/messages" "$work/reader" <<'CHECK'
import json, re, sys
messages = open(sys.argv[1]).read().splitlines()
expected = ["12 34 56 78 9A", "0A 0B 0C 0D 0E", "12 34 56 78 9A"]
assert len(messages) == 3, messages
for message, data in zip(messages, expected):
    pairs = json.loads(message, object_pairs_hook=list)
    assert [k for k, _ in pairs] == ["time", "data", "status", "port", "device"], pairs
    fields = dict(pairs)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", fields["time"]), fields
    assert fields["data"] == data and fields["status"] == "Daten OK", fields
    assert fields["port"] is None and fields["device"] == sys.argv[2], fields
print("three cards, three messages, each a JSON object")
CHECK
