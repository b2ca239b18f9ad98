#!/usr/bin/env python3
"""norq-read into a three-node RabbitMQ cluster behind haproxy, a node killed.

  mqtt_cluster.py NORQ_READ [--readers N] [--ha-discovery] [--after S] [--work DIR]

Not run by the suite or CI: it takes a minute and a half and three Erlang
nodes. Installs Debian's rabbitmq-server, haproxy and mosquitto-clients when
they are missing (and stops the system's RabbitMQ when that install started
one). Starts three RabbitMQ nodes of its own (the MQTT plugin, ports and an
Erlang cookie of their own, under --work), joins them into one cluster, puts
haproxy in front (TCP, round robin, health checks every second, sessions to
a node that is marked down shut), starts N pseudo-terminals played from
here (a new card a second on each) and N norq-read on them to haproxy, and a
subscriber (mosquitto_sub, QoS 1) on node 1, which is never killed. After a
warm-up, node 3 is killed with SIGKILL. For the readers whose connection the
kill ended: the seconds from the kill until their first card written after
it reached the subscriber (median and largest). For all: cards lost (written
after the warm-up, never received), duplicates after seq, and the lines
norq-read wrote on standard error in the --after seconds after the kill. The
last line is one line of figures, key=value.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_readers import Subscriber, end_processes, frame, hex_text  # noqa: E402

RABBIT_BIN = "/usr/lib/rabbitmq/bin"
PACKAGES = ("rabbitmq-server", "haproxy", "mosquitto-clients")
COOKIE = "norqbenchclustercookie"
NODES = 3


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return result.returncode == 0 and "install ok installed" in result.stdout


def install():
    missing = [p for p in PACKAGES if not installed(p)]
    if not missing:
        return
    print(f"mqtt_cluster: installing {' '.join(missing)}", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True, env=env,
                   stdout=sys.stderr)
    # On a machine that runs systemd the package starts a broker of the system's: not this run's.
    if "rabbitmq-server" in missing and shutil.which("systemctl") and \
            subprocess.run(["systemctl", "is-system-running"], capture_output=True).returncode in (0, 1):
        subprocess.run(["systemctl", "disable", "--now", "rabbitmq-server"], check=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """Three RabbitMQ nodes with the MQTT plugin, joined, under work."""

    def __init__(self, work):
        self.work = work
        self.host = socket.gethostname().split(".")[0]
        self.names = [f"norqbench{i}@{self.host}" for i in range(1, NODES + 1)]
        self.mqtt_ports = [free_port() for _ in range(NODES)]
        self.processes = []
        # epmd, the host's Erlang name server, is started by the first node unless one runs already.
        self.epmd_was_running = subprocess.run(["epmd", "-names"], capture_output=True).returncode == 0
        with open(os.path.join(work, ".erlang.cookie"), "w") as f:
            f.write(COOKIE)
        os.chmod(os.path.join(work, ".erlang.cookie"), 0o400)
        with open(os.path.join(work, "plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")

    def env(self, i=None):
        env = dict(os.environ, HOME=self.work)
        if i is not None:
            base = os.path.join(self.work, f"node{i + 1}")
            os.makedirs(base, exist_ok=True)
            with open(base + ".conf", "w") as f:
                f.write(f"listeners.tcp.default = {free_port()}\n"
                        f"mqtt.listeners.tcp.default = {self.mqtt_ports[i]}\n"
                        "mqtt.allow_anonymous = true\nloopback_users = none\n")
            env.update(RABBITMQ_NODENAME=self.names[i], RABBITMQ_DIST_PORT=str(free_port()),
                       RABBITMQ_CONFIG_FILE=base, RABBITMQ_MNESIA_BASE=os.path.join(base, "mnesia"),
                       RABBITMQ_LOG_BASE=os.path.join(base, "log"),
                       RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(self.work, "plugins"))
        return env

    def ctl(self, node, *args):
        subprocess.run([os.path.join(RABBIT_BIN, "rabbitmqctl"), "-n", self.names[node], *args], check=True,
                       env=self.env(), stdout=subprocess.DEVNULL, stderr=sys.stderr, timeout=120)

    def await_node(self, node):
        """Until the node has started; it is not there to be asked at first."""
        give_up = time.monotonic() + 120
        while True:
            done = subprocess.run([os.path.join(RABBIT_BIN, "rabbitmqctl"), "-n", self.names[node], "await_startup"],
                                  env=self.env(), capture_output=True, timeout=120)
            if done.returncode == 0:
                return
            if time.monotonic() > give_up or self.processes[node].poll() is not None:
                raise RuntimeError(f"node {node + 1} did not start: {done.stderr.decode()[-500:]}")
            time.sleep(1)

    def start(self):
        for i in range(NODES):
            log = open(os.path.join(self.work, f"node{i + 1}.out"), "w")
            self.processes.append(subprocess.Popen([os.path.join(RABBIT_BIN, "rabbitmq-server")], env=self.env(i),
                                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        for i in range(NODES):
            self.await_node(i)
        for i in range(1, NODES):
            self.ctl(i, "stop_app")
            self.ctl(i, "join_cluster", self.names[0])
            self.ctl(i, "start_app")
            self.await_node(i)

    def kill(self, i):
        """The node and all it started, at once."""
        os.killpg(self.processes[i].pid, signal.SIGKILL)
        self.processes[i].wait(10)

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)
        # epmd, when the first node started it for the host, goes with the last of them.
        if not self.epmd_was_running:
            subprocess.run(["epmd", "-kill"], check=False, capture_output=True)


def start_haproxy(work, ports):
    port = free_port()
    conf = os.path.join(work, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write("global\n  maxconn 2000\n"
                "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 5m\n  timeout server 5m\n"
                f"frontend mqtt\n  bind 127.0.0.1:{port}\n  default_backend nodes\n"
                "backend nodes\n  balance roundrobin\n  option redispatch\n  retries 3\n")
        for i, p in enumerate(ports):
            f.write(f"  server n{i + 1} 127.0.0.1:{p} check inter 1s fall 1 rise 2 on-marked-down shutdown-sessions\n")
    process = subprocess.Popen(["haproxy", "-db", "-f", conf], stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "haproxy.out"), "w"))
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("haproxy did not start")


def run(options):
    work = tempfile.mkdtemp(prefix="norq-cluster-", dir=options.work)
    cluster = Cluster(work)
    haproxy = None
    readers, masters, slaves, logs = [], [], [], []
    subscriber = None
    try:
        print("mqtt_cluster: starting three RabbitMQ nodes", file=sys.stderr)
        cluster.start()
        haproxy, port = start_haproxy(work, cluster.mqtt_ports)
        subscriber = Subscriber(cluster.mqtt_ports[0])
        subscriber.wait_subscribed(cluster.mqtt_ports[0])
        for r in range(options.readers):
            master, slave = os.openpty()
            masters.append(master)
            slaves.append(slave)
            name = f"r{r:03d}"
            log = open(os.path.join(work, f"{name}.err"), "w+")
            logs.append(log)
            args = [options.read, "--device", os.ttyname(slave), "--mqtt", f"mqtt://127.0.0.1:{port}/bench/{name}",
                    "--name", name, "--spool", os.path.join(work, "spool", name)]
            if options.ha_discovery:
                args.append("--ha-discovery=benchha")
            readers.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log))
        time.sleep(3)

        sent = {}  # data text -> (reader, monotonic s written)
        index = 0

        def play(until):
            nonlocal index
            while time.monotonic() < until:
                for r in range(options.readers):
                    raw = frame(r, index)
                    os.write(masters[r], raw)
                    sent[hex_text(raw)] = (r, time.monotonic())
                    time.sleep(1.0 / options.readers)
                index += 1

        play(time.monotonic() + 2)  # each reader's first cards, which a fresh line may not show
        sent.clear()
        play(time.monotonic() + options.warm_up)
        for log in logs:
            log.flush()
        said_before = [os.path.getsize(log.name) for log in logs]
        print("mqtt_cluster: killing node 3", file=sys.stderr)
        killed_at = time.monotonic()
        cluster.kill(NODES - 1)
        play(killed_at + options.after)
        time.sleep(5)  # the last cards on their way

        with subscriber.lock:
            lines = list(subscriber.lines)
        received, seen_seq, duplicates = {}, set(), 0
        for at_ns, line in lines:
            if not line.startswith("bench/r"):
                continue
            try:
                card = json.loads(line.partition(" ")[2])
            except ValueError:
                continue
            key = (card.get("reader"), card.get("seq"))
            if key in seen_seq:
                duplicates += 1
                continue
            seen_seq.add(key)
            received.setdefault(card.get("data"), at_ns / 1e9)
        lost = sum(1 for data in sent if data not in received)
        said_after = []
        for log, before in zip(logs, said_before):
            log.seek(before)
            said_after.append(log.read().splitlines())
        affected = [r for r in range(options.readers) if any("has gone" in line for line in said_after[r])]
        recovery = []
        for r in affected:
            arrivals = [received[data] for data, (reader, at) in sent.items()
                        if reader == r and at >= killed_at and data in received]
            recovery.append(min(arrivals) - killed_at if arrivals else float("inf"))
        return {
            "readers": options.readers,
            "affected": len(affected),
            "cards": len(sent),
            "lost": lost,
            "duplicates": duplicates,
            "flowing_again_median_s": statistics.median(recovery) if recovery else float("nan"),
            "flowing_again_max_s": max(recovery) if recovery else float("nan"),
            "lines": sum(len(lines) for lines in said_after),
        }, said_after
    finally:
        end_processes(readers)
        if subscriber is not None:
            subscriber.stop()
        if haproxy is not None:
            haproxy.terminate()
            haproxy.wait(10)
        cluster.stop()
        for fd in masters + slaves:
            os.close(fd)
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("read", help="the norq-read to run")
    parser.add_argument("--readers", type=int, default=24)
    parser.add_argument("--ha-discovery", action="store_true", help="each norq-read with --ha-discovery")
    parser.add_argument("--warm-up", type=float, default=5.0, help="seconds of cards before the kill")
    parser.add_argument("--after", type=float, default=60.0, help="seconds of cards after the kill")
    parser.add_argument("--work", default=None, help="where the nodes, the spools and the logs go")
    parser.add_argument("--keep", action="store_true", help="leave the work folder")
    options = parser.parse_args()
    install()
    result, said = run(options)
    example = next((lines for lines in said if lines), [])
    for line in example[:6]:
        print(f"  a reader said: {line}")
    print(f"{options.readers} readers, --ha-discovery {'on' if options.ha_discovery else 'off'}: "
          f"{result['affected']} on the killed node; cards flowing again after "
          f"{result['flowing_again_median_s']:.1f} s (median), {result['flowing_again_max_s']:.1f} s (largest); "
          f"{result['lost']} of {result['cards']} cards lost, {result['duplicates']} duplicates; "
          f"{result['lines']} lines on standard error in {options.after:.0f} s")
    print("mqtt_cluster: " + " ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}"
                                       for k, v in result.items()))


if __name__ == "__main__":
    main()
