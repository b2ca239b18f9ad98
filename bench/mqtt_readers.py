#!/usr/bin/env python3
"""Many norq-read into one MQTT broker: --mqtt beside the pipe into mosquitto_pub.

  mqtt_readers.py NORQ_READ [--readers N] [--seconds S] [--card-interval-ms MS] [--work DIR]

Starts a mosquitto broker of its own on a free local port, N pseudo-terminals
played from here (a card every MS ms on each, its frame's five data bytes new
each time, the readers' frames spread over the interval), N norq-read on them,
and one subscriber (mosquitto_sub) on every card topic. Two runs: each
norq-read with --mqtt (spool under --work), then the same N as
"norq-read --json | mosquitto_pub -l". For each run: CPU % (user + system
over the measured window), RSS and PSS of every norq-read, of the mosquitto_pub
beside it in the pipe, and of the broker; the frame's last byte written to
the message out of the subscriber's output, median and 99th percentile; cards
lost, and with --mqtt duplicates after seq. The last line is one line of
figures, key=value. Not a test: the machine's load moves the figures.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

# Per reader, from the issue that asked for --mqtt.
TARGET_CPU_PCT = 0.1
TARGET_RSS_MB = 4.0
TARGET_P99_MS = 15.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_processes(processes):
    """Ends the processes with SIGTERM, all at once, and waits up to 10 s for
    each; one still running then is killed."""
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in processes:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
    except OSError:
        return None


def pss_mb(pid):
    """Proportional set size: a process's share of the pages it shares with others (the libraries)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_KB / 1024.0
    except OSError:
        return None


def frame(reader, index):
    data = [reader & 0xFF, (index >> 16) & 0xFF, (index >> 8) & 0xFF, index & 0xFF, 0x5A]
    check = 0
    for b in data:
        check ^= b
    return bytes(data + [check])


def hex_text(raw):
    return " ".join(f"{b:02X}" for b in raw[:5])


def percentile(values, pct):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = (len(ordered) - 1) * pct / 100.0
    low = int(k)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (k - low)


class Subscriber:
    """mosquitto_sub -v on the card topics; each line's arrival time."""

    def __init__(self, port):
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v", "-t", "bench/+/card",
             "-t", "bench/probe"],
            stdout=subprocess.PIPE, bufsize=0)
        self.lines = []  # (monotonic ns, line)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        pending = b""
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.monotonic_ns()
            if not chunk:
                return
            pending += chunk
            *whole, pending = pending.split(b"\n")
            with self.lock:
                self.lines.extend((now, line.decode("utf-8", "replace")) for line in whole)

    def wait_subscribed(self, port):
        for _ in range(100):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "bench/probe", "-m", "p"],
                           check=False)
            time.sleep(0.1)
            with self.lock:
                if any(line.startswith("bench/probe ") for _, line in self.lines):
                    return
        raise RuntimeError("the subscriber never got its probe")

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


def run(mode, options, port):
    """One run of N readers; its figures."""
    work = tempfile.mkdtemp(prefix=f"norq-bench-{mode}-", dir=options.work)
    subscriber = Subscriber(port)
    subscriber.wait_subscribed(port)
    masters, slaves, readers, publishers = [], [], [], []
    try:
        for r in range(options.readers):
            master, slave = os.openpty()
            masters.append(master)
            slaves.append(slave)
            path = os.ttyname(slave)
            name = f"r{r:03d}"
            if mode == "mqtt":
                readers.append(subprocess.Popen(
                    [options.read, "--device", path, "--mqtt", f"mqtt://127.0.0.1:{port}/bench/{name}",
                     "--name", name, "--spool", os.path.join(work, name)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
            else:
                reader = subprocess.Popen([options.read, "--json", "--device", path],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                publishers.append(subprocess.Popen(
                    ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-l", "-t", f"bench/{name}/card"],
                    stdin=reader.stdout))
                reader.stdout.close()
                readers.append(reader)
        time.sleep(3)  # every reader has its line and its connection
        for p in readers:
            if p.poll() is not None:
                raise RuntimeError(f"a norq-read ended at start: {p.stderr.read().decode()}")

        interval = options.card_interval_ms / 1000.0
        cards = int(options.seconds / interval)
        sent = {}  # data text -> last byte written, monotonic ns
        schedule = []
        start = time.monotonic() + 0.5
        for k in range(cards):
            for r in range(options.readers):
                schedule.append((start + k * interval + r * interval / options.readers, r, k))
        schedule.sort()
        cpu_start = {p.pid: cpu_seconds(p.pid) for p in readers + publishers}
        broker_start = cpu_seconds(options.broker_pid)
        window_start = time.monotonic()
        for at, r, k in schedule:
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            raw = frame(r, k)
            os.write(masters[r], raw)
            sent[hex_text(raw)] = time.monotonic_ns()
        window = time.monotonic() - window_start
        cpu_end = {p.pid: cpu_seconds(p.pid) for p in readers + publishers}
        broker_end = cpu_seconds(options.broker_pid)
        rss = [rss_mb(p.pid) for p in readers]
        pss = [pss_mb(p.pid) for p in readers]
        rss_pub = [rss_mb(p.pid) for p in publishers]
        time.sleep(5)  # the last messages on their way

        latencies, seen, duplicates = [], set(), 0
        seqs = {}
        with subscriber.lock:
            lines = list(subscriber.lines)
        for at_ns, line in lines:
            if not line.startswith("bench/r"):
                continue
            topic, _, payload = line.partition(" ")
            try:
                card = json.loads(payload)
            except ValueError:
                continue
            data = card.get("data")
            if mode == "mqtt":
                key = (card.get("reader"), card.get("seq"))
                if key in seqs:
                    duplicates += 1
                    continue
                seqs[key] = True
            if data in sent and data not in seen:
                seen.add(data)
                latencies.append((at_ns - sent[data]) / 1e6)
        lost = len(sent) - len(seen)

        def pct(pid):
            a, b = cpu_start.get(pid), cpu_end.get(pid)
            return None if a is None or b is None else 100.0 * (b - a) / window

        reader_cpu = [pct(p.pid) for p in readers]
        publisher_cpu = [pct(p.pid) for p in publishers]
        return {
            "cards": len(sent),
            "lost": lost,
            "duplicates": duplicates,
            "median_ms": statistics.median(latencies) if latencies else float("nan"),
            "p99_ms": percentile(latencies, 99),
            "reader_cpu_pct": statistics.mean(c for c in reader_cpu if c is not None),
            "reader_cpu_max_pct": max(c for c in reader_cpu if c is not None),
            "reader_rss_mb": statistics.mean(r for r in rss if r is not None),
            "reader_rss_max_mb": max(r for r in rss if r is not None),
            "reader_pss_mb": statistics.mean(p for p in pss if p is not None),
            "reader_pss_max_mb": max(p for p in pss if p is not None),
            "publisher_cpu_pct": statistics.mean(publisher_cpu) if publisher_cpu else 0.0,
            "publisher_rss_mb": statistics.mean(rss_pub) if rss_pub else 0.0,
            "broker_cpu_pct": 100.0 * (broker_end - broker_start) / window,
        }
    finally:
        end_processes(readers + publishers)
        subscriber.stop()
        for fd in masters + slaves:
            os.close(fd)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("read", help="the norq-read to run")
    parser.add_argument("--readers", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=60.0, help="how long the cards come, per run")
    parser.add_argument("--card-interval-ms", type=int, default=2000, help="a card on each reader this often")
    parser.add_argument("--work", default=None, help="where the spools go (a disk, not tmpfs, for true syncs)")
    parser.add_argument("--mqtt-only", action="store_true", help="the --mqtt run alone, not the pipe's")
    options = parser.parse_args()

    broker_path = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")
    if broker_path is None or shutil.which("mosquitto_sub") is None:
        sys.exit("mosquitto and mosquitto-clients are needed (scripts/deps installs them)")
    port = free_port()
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_connections -1\n"
               f"user {'root' if os.getuid() == 0 else 'nobody'}\n")
    conf.close()
    broker = subprocess.Popen([broker_path, "-c", conf.name], stderr=subprocess.DEVNULL)
    options.broker_pid = broker.pid
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        results = {}
        modes = ("mqtt",) if options.mqtt_only else ("mqtt", "pipe")
        for mode in modes:
            print(f"mqtt_readers: {options.readers} readers, {mode}, {options.seconds:.0f} s", file=sys.stderr)
            results[mode] = run(mode, options, port)
    finally:
        broker.terminate()
        broker.wait(10)
        os.unlink(conf.name)

    rows = [
        ("cards sent", "cards", "{:.0f}"),
        ("lost", "lost", "{:.0f}"),
        ("duplicates after seq", "duplicates", "{:.0f}"),
        ("last byte to subscriber, median ms", "median_ms", "{:.2f}"),
        ("last byte to subscriber, p99 ms", "p99_ms", "{:.2f}"),
        ("norq-read CPU %, mean / max", ("reader_cpu_pct", "reader_cpu_max_pct"), "{:.3f} / {:.3f}"),
        ("norq-read RSS MB, mean / max", ("reader_rss_mb", "reader_rss_max_mb"), "{:.2f} / {:.2f}"),
        ("norq-read PSS MB, mean / max", ("reader_pss_mb", "reader_pss_max_mb"), "{:.2f} / {:.2f}"),
        ("mosquitto_pub CPU %, mean", "publisher_cpu_pct", "{:.3f}"),
        ("mosquitto_pub RSS MB, mean", "publisher_rss_mb", "{:.2f}"),
        ("broker CPU %", "broker_cpu_pct", "{:.2f}"),
    ]
    print(f"{'':40}" + "".join(f" {('--mqtt' if mode == 'mqtt' else mode):>16}" for mode in modes))
    for label, keys, fmt in rows:
        cells = []
        for mode in modes:
            r = results[mode]
            cells.append(fmt.format(*(r[k] for k in keys)) if isinstance(keys, tuple) else fmt.format(r[keys]))
        print(f"{label:40}" + "".join(f" {cell:>16}" for cell in cells))
    m = results["mqtt"]
    met = (m["reader_cpu_pct"] <= TARGET_CPU_PCT and m["reader_rss_max_mb"] <= TARGET_RSS_MB
           and m["p99_ms"] <= TARGET_P99_MS and m["lost"] == 0 and m["duplicates"] == 0)
    print(f"targets for --mqtt (CPU <= {TARGET_CPU_PCT} %, RSS <= {TARGET_RSS_MB} MB, p99 <= {TARGET_P99_MS} ms, "
          f"0 lost, 0 duplicates): {'met' if met else 'NOT met'}")
    print("mqtt_readers: " + " ".join(
        f"{mode}_{key}={value:.3f}" for mode in modes for key, value in results[mode].items()))


if __name__ == "__main__":
    main()
