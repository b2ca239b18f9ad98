#!/usr/bin/python3
"""What norq-demo's data field shows while the window is held up.

Runs the program under an Xvfb of its own with the AT-SPI accessibility bus
switched on, against norq-reader-sim playing the arguments after "--", and
reads the data field through AT-SPI every 15 ms, as a screen reader or a
test robot would, while the window is

- stopped: stopped (SIGSTOP) and continued (SIGCONT) at random moments, for
  20 to 400 ms every 30 to 300 ms, as a busy desktop holds a GUI thread up;
- starved: left alone at a low priority (--nice) on a machine its caller
  keeps saturated.

It judges nothing itself: it reports what it saw, and when, on the real-time
clock (ms since the epoch), one line each:
    began MS           just before the simulator was started
    started MS         once it had given its device
    text MS DATA       the data field read with a new text
    event MS DATA      a text-changed event with the text put in
    reads N            reads of the data field
    stalls N           stops
    frames N           frames the simulator played
    error TEXT
Run it inside a D-Bus session of its own (dbus-run-session). Progress goes
to standard error.

usage: window_stalls.py --demo PATH --simulator PATH --mode stopped|starved
                        --seconds S [--nice N] -- SIMULATOR ARGUMENTS
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linekit"))
import x_session  # noqa: E402

READ_EVERY_S = 0.015
RUN_S = (0.030, 0.300)  # between stops
STOP_S = (0.020, 0.400)
# How long an AT-SPI call may wait for its answer: longer than any stop.
CALL_TIMEOUT_MS = 5000
# Under a saturated machine the window's bridge may take long to come up.
FIND_SECONDS = 180


def progress(text):
    print(f"window_stalls: {text}", file=sys.stderr, flush=True)


def realtime_ms():
    return time.clock_gettime(time.CLOCK_REALTIME) * 1000.0


# Stops and continues a process at random moments, in a process of its own,
# so that a read waiting for the stopped window never holds a signal up.
STOPPER = """
import os, random, signal, sys, time
pid, seconds, seed = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
run, stop = (%r, %r), (%r, %r)
rng = random.Random(seed)
stalls = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    time.sleep(rng.uniform(*run))
    os.kill(pid, signal.SIGSTOP)
    stalls += 1
    time.sleep(rng.uniform(*stop))
    os.kill(pid, signal.SIGCONT)
print(stalls)
""" % (RUN_S + STOP_S)


class Drain(threading.Thread):
    """Reads a pipe to its end, so that a chatty child never blocks on it."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.text = pipe, b""

    def run(self):
        for chunk in iter(lambda: self.pipe.read(4096), b""):
            self.text += chunk


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--demo", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--mode", choices=("stopped", "starved"), required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--nice", type=int, default=15, help="the window's niceness when starved")
    parser.add_argument("simulator_args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    sim_args = options.simulator_args[1:] if options.simulator_args[:1] == ["--"] else options.simulator_args

    try:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
    except (ImportError, ValueError) as error:
        print(f"error the Atspi bindings cannot be loaded (python3-gi, gir1.2-atspi-2.0): {error}", flush=True)
        return 1

    children = x_session.Children()
    work = tempfile.mkdtemp(prefix="norq-stalls-")
    try:
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=os.path.join(work, "runtime"), XDG_CONFIG_HOME=os.path.join(work, "config"),
                   GSETTINGS_BACKEND="memory", QT_QPA_PLATFORM="xcb")
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        env.pop("WAYLAND_DISPLAY", None)
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
        env["DISPLAY"] = x_session.start_xvfb(children, os.path.join(work, "xvfb.log"))
        os.environ["DISPLAY"] = env["DISPLAY"]
        x_session.start_accessibility_bus(children, env)
        Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)

        print(f"began {realtime_ms():.1f}", flush=True)
        sim = children.start([options.simulator] + sim_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        device = sim.stdout.readline().decode().strip()
        print(f"started {realtime_ms():.1f}", flush=True)
        if not device:
            print(f"error no device from the simulator: {sim.stderr.read().decode()[-300:]}", flush=True)
            return 1
        sim_log = Drain(sim.stderr)
        sim_log.start()
        with open(os.path.join(work, "norq.ini"), "w") as ini:
            ini.write(f"[Value]\nPort=2\n[Ports]\nCOM2={device}\n")
        argv = [options.demo] if options.mode == "stopped" else ["nice", "-n", str(options.nice), options.demo]
        program = children.start(argv, cwd=work, env=env, stderr=subprocess.DEVNULL)

        app = x_session.find_application("norq-demo", FIND_SECONDS, program.pid)
        if app is None:
            print("error norq-demo did not come up on the accessibility bus", flush=True)
            return 1
        app.set_cache_mask(Atspi.Cache.NONE)
        fields = [p for p in x_session.descendants(app) if p.get_role() == Atspi.Role.TEXT]
        if len(fields) != 1:
            print(f"error {len(fields)} text fields, not one", flush=True)
            return 1
        field = fields[0]

        def heard(event):
            if event.source.get_role() == Atspi.Role.TEXT and event.any_data:
                print(f"event {realtime_ms():.1f} {event.any_data}", flush=True)

        listener = Atspi.EventListener.new(heard)
        listener.register("object:text-changed:insert")

        progress(f"{options.mode}: reading the data field for {options.seconds:g} s")
        stopper = None
        if options.mode == "stopped":
            stopper = children.start([sys.executable, "-c", STOPPER, str(program.pid), str(options.seconds), "7"],
                                     stdout=subprocess.PIPE)
        context = GLib.MainContext.default()
        reads = 0
        shown = None
        next_read = time.monotonic()
        end = next_read + options.seconds
        while time.monotonic() < end:
            while context.iteration(False):
                pass
            try:
                text = Atspi.Text.get_text(field, 0, -1)
            except GLib.Error:  # no answer in time
                text = None
            at = realtime_ms()
            reads += 1
            if text is not None and text != shown:
                print(f"text {at:.1f} {text}", flush=True)
                shown = text
            next_read += READ_EVERY_S
            time.sleep(max(0.0, next_read - time.monotonic()))
        stalls = 0
        if stopper is not None:
            stalls = int(stopper.communicate(timeout=10)[0] or 0)
            os.kill(program.pid, signal.SIGCONT)
        while context.iteration(False):
            pass
        print(f"reads {reads}", flush=True)
        print(f"stalls {stalls}", flush=True)
        children.stop(sim)
        sim_log.join(5)
        played = sim_log.text.decode(errors="replace").rsplit(" after ", 1)
        print(f"frames {played[1].split()[0] if len(played) == 2 else -1}", flush=True)
        if program.poll() is not None:
            print(f"error norq-demo ended with status {program.returncode} during the run", flush=True)
            return 1
        return 0
    except Exception as error:  # noqa: BLE001 - reported to the bench, which fails the run
        print(f"error {error}", flush=True)
        return 1
    finally:
        children.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
