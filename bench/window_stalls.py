#!/usr/bin/python3
"""What norq-demo's data field shows while the window is held up.

Runs the program under an Xvfb of its own with the AT-SPI accessibility bus
switched on, against norq-reader-sim playing the arguments after "--", and
reads the data field through AT-SPI every 15 ms, as a screen reader or a
test robot would, while the window is

- stopped: stopped (SIGSTOP) and continued (SIGCONT) by its caller, as a
  busy desktop holds a GUI thread up, once this script says where and from
  when it reads;
- starved: left alone at a low priority (--nice) on a machine its caller
  keeps saturated.

It judges nothing itself: it reports what it saw, and when, on the real-time
clock (ms since the epoch), one line each:
    reading PID MS     the window is process PID; the simulator started at
                       MS on the monotonic clock, about when it began to play
    text MS DATA       the data field read with a new text (not the one it
                       had before the reads began)
    event MS DATA      a text-changed event with the text put in
    reads N            reads of the data field
    frames N           frames the simulator played
    error TEXT
Run it inside a D-Bus session of its own (dbus-run-session). Progress goes
to standard error.

usage: window_stalls.py --demo PATH --simulator PATH --mode stopped|starved
                        --seconds S [--nice N] [--set-up-seconds S]
                        -- SIMULATOR ARGUMENTS
"""
import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linekit"))
import x_session  # noqa: E402

READ_EVERY_S = 0.015
# How long an AT-SPI call may wait for its answer: longer than any stop.
CALL_TIMEOUT_MS = 5000


def progress(text):
    print(f"window_stalls: {text}", file=sys.stderr, flush=True)


def realtime_ms():
    return time.clock_gettime(time.CLOCK_REALTIME) * 1000.0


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
    parser.add_argument("--set-up-seconds", type=float, default=180,
                        help="how long the window may take to come up on the accessibility bus")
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

    def read_the_field(work):
        children = x_session.Children()
        try:
            env = x_session.accessible_program_env(work)
            env["DISPLAY"] = x_session.start_xvfb(children, os.path.join(work, "xvfb.log"))
            os.environ["DISPLAY"] = env["DISPLAY"]
            x_session.start_accessibility_bus(children, env)
            Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)

            sim = children.start([options.simulator] + sim_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            device = sim.stdout.readline().decode().strip()
            sim_start_ms = time.monotonic() * 1000.0
            if not device:
                print(f"error no device from the simulator: {sim.stderr.read().decode()[-300:]}", flush=True)
                return 1
            sim_log = Drain(sim.stderr)
            sim_log.start()
            with open(os.path.join(work, "norq.ini"), "w") as ini:
                ini.write(f"[Value]\nPort=2\n[Ports]\nCOM2={device}\n")
            argv = [options.demo] if options.mode == "stopped" else ["nice", "-n", str(options.nice), options.demo]
            program = children.start(argv, cwd=work, env=env, stderr=subprocess.DEVNULL)

            app = x_session.find_application("norq-demo", options.set_up_seconds, program.pid)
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
            print(f"reading {program.pid} {sim_start_ms:.3f}", flush=True)
            context = GLib.MainContext.default()
            reads = 0
            # What it shows before the first frame is no card.
            shown = Atspi.Text.get_text(field, 0, -1)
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
            while context.iteration(False):
                pass
            print(f"reads {reads}", flush=True)
            children.stop(sim)
            sim_log.join(5)
            played = sim_log.text.decode(errors="replace").rsplit(" after ", 1)
            print(f"frames {played[1].split()[0] if len(played) == 2 else -1}", flush=True)
            if program.poll() is not None:
                print(f"error norq-demo ended with status {program.returncode} during the run", flush=True)
                return 1
            return 0
        finally:
            children.stop_all()

    return x_session.run_reporting_errors("norq-stalls-", read_the_field)


if __name__ == "__main__":
    sys.exit(main())
