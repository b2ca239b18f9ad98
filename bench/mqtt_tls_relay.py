#!/usr/bin/env python3
"""norq-read over mqtts:// through a relay whose TCP connect takes a second.

  mqtt_tls_relay.py NORQ_READ [--hold S] [--answer-hold S] [--runs N] [--work DIR]

Not run by the suite: the suite's TlsThroughASlowConnectDeliversTheCardWithoutSpinning
asserts the behaviour, this measures it. Makes a CA and a server certificate
with openssl, starts a mosquitto of its own with a TLS listener and a plain
one, and a relay in front of the TLS one whose accept queue is kept full for
--hold seconds (so the connecting side's SYN is dropped and sent again a
second later, its connect pending meanwhile) and which holds the broker's
first answer --answer-hold seconds more, as a busy broker far away does. A
pseudo-terminal played from here shows a card from the start; norq-read
reads it and publishes through the relay. Per run: the seconds from
norq-read's start to the card at a subscriber on the plain listener, and
the CPU seconds norq-read used until then. The last line is key=value.
"""

import argparse
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_readers import Subscriber, cpu_seconds, end_processes, frame, free_port  # noqa: E402


class SlowRelay:
    """Connects held pending --hold s by a full accept queue; the target's first answer held too."""

    def __init__(self, target_port, hold, answer_hold):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port))
        self.target_port, self.hold, self.answer_hold = target_port, hold, answer_hold
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        time.sleep(self.hold)
        own, _ = self.listener.accept()  # the filler: the queue has room again
        own.close()
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        target = socket.create_connection(("127.0.0.1", self.target_port))
        answered = False
        while True:
            ready, _, _ = select.select([client, target], [], [])
            for side in ready:
                if side is target and not answered:
                    time.sleep(self.answer_hold)
                    answered = True
                data = side.recv(65536)
                if not data:
                    client.close()
                    target.close()
                    return
                (target if side is client else client).sendall(data)


def certificates(work):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    p = lambda name: os.path.join(work, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
            "-subj", "/CN=norq bench CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
            "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
            "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))


def one_run(options, work, plain_port, tls_port, run):
    relay = SlowRelay(tls_port, options.hold, options.answer_hold)
    subscriber = Subscriber(plain_port)
    subscriber.wait_subscribed(plain_port)
    master, slave = os.openpty()
    name = f"r{run:03d}"
    stop = threading.Event()

    def play():  # a card held on the reader, its frame every 100 ms
        while not stop.is_set():
            os.write(master, frame(run, 1))
            time.sleep(0.1)
    threading.Thread(target=play, daemon=True).start()
    started = time.monotonic()
    reader = subprocess.Popen([options.read, "--device", os.ttyname(slave), "--mqtt",
                               f"mqtts://127.0.0.1:{relay.port}/bench/{name}", "--mqtt-ca",
                               os.path.join(work, "ca.pem"), "--name", name, "--spool",
                               os.path.join(work, "spool", name)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    arrived, cpu = None, None
    try:
        while time.monotonic() - started < options.give_up:
            with subscriber.lock:
                if any(line.startswith(f"bench/{name}/card ") for _, line in subscriber.lines):
                    arrived = time.monotonic() - started
                    cpu = cpu_seconds(reader.pid)
                    break
            time.sleep(0.01)
        if arrived is None:
            cpu = cpu_seconds(reader.pid)
    finally:
        stop.set()
        end_processes([reader])
        subscriber.stop()
        os.close(master)
        os.close(slave)
    return arrived, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("read", help="the norq-read to run")
    parser.add_argument("--hold", type=float, default=1.0, help="seconds the TCP connect is held pending")
    parser.add_argument("--answer-hold", type=float, default=0.5, help="seconds the broker's first answer is held")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--give-up", type=float, default=30.0, help="seconds to wait for a card")
    parser.add_argument("--work", default=None)
    options = parser.parse_args()
    broker_path = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")
    if broker_path is None or shutil.which("mosquitto_sub") is None or shutil.which("openssl") is None:
        sys.exit("mosquitto, mosquitto-clients and openssl are needed (scripts/deps --tests installs them)")
    work = tempfile.mkdtemp(prefix="norq-tls-", dir=options.work)
    broker = None
    try:
        certificates(work)
        plain_port, tls_port = free_port(), free_port()
        conf = os.path.join(work, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"listener {plain_port} 127.0.0.1\nallow_anonymous true\n"
                    f"listener {tls_port} 127.0.0.1\ncafile {work}/ca.pem\ncertfile {work}/server.pem\n"
                    f"keyfile {work}/server.key\nuser {'root' if os.getuid() == 0 else 'nobody'}\n")
        broker = subprocess.Popen([broker_path, "-c", conf], stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        results = [one_run(options, work, plain_port, tls_port, run) for run in range(options.runs)]
    finally:
        if broker is not None:
            broker.terminate()
            broker.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    arrived = [a for a, _ in results if a is not None]
    cpu = [c for _, c in results if c is not None]
    for run, (a, c) in enumerate(results):
        print(f"run {run + 1}: first card after " + (f"{a:.2f} s" if a is not None else f"none in {options.give_up:.0f} s")
              + f", norq-read CPU {c:.3f} s")
    print(f"TLS through a {options.hold:.1f} s connect, answer {options.answer_hold:.1f} s late: "
          f"{len(arrived)} of {len(results)} runs delivered, first card after "
          f"{statistics.median(arrived) if arrived else float('nan'):.2f} s (median), CPU "
          f"{statistics.median(cpu):.3f} s (median) until then")
    print(f"mqtt_tls_relay: delivered={len(arrived)} runs={len(results)} "
          f"first_card_median_s={statistics.median(arrived) if arrived else float('nan'):.3f} "
          f"cpu_median_s={statistics.median(cpu):.3f}")


if __name__ == "__main__":
    main()
