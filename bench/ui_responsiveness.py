#!/usr/bin/python3
"""How quickly norq-demo's window reacts, measured from outside the process.

Runs the program under an Xvfb of its own, one reader mode at a time, and
acts on it as a window manager and a user would, with python3-xlib:

- ping: _NET_WM_PING client messages sent to the window every 20 ms, as a
  window manager sends them to find out whether a window still responds;
  the round trip runs from the send to the window's answer on the root.
- key: an XTest "8" typed at the end of the focused data field's text; from
  the press to the moment its pixels on the screen change by more than the
  blinking cursor does. A BackSpace, not timed, takes it away again. A valid
  frame sets the field's text: with the field as the frame leaves it, one
  with the same data changes nothing on the screen, but it can take the "8"
  away before it was ever shown (counted as overwritten, not timed), and one
  with other data (the default pattern's second card) changes the field
  itself, so a key it meets is not timed either.
- ende: a click on "Ende" at a random point of the reader's cycle; from the
  button's release to the end of the process (its exit status must be 0).

Modes: silent (a reader that sends nothing), every300 (a frame every 300 ms),
default (the simulator's default pattern) and noport (Port=5, no port opened).

Each result comes as one line on standard output:
    ping MODE COUNT MEDIAN_MS P99_MS MAX_MS
    key MODE COUNT MEDIAN_MS P99_MS MAX_MS OVERWRITTEN NEW_DATA
    ende MODE COUNT MEDIAN_MS MAX_MS
    error TEXT
Progress goes to standard error.
"""
import argparse
import os
import random
import select
import subprocess
import sys
import tempfile
import time

from Xlib import X, XK, display
from Xlib.ext import xtest
from Xlib.protocol import event

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linekit"))
import x_session  # noqa: E402

TITLE = "NORQ-RO Demo V1.0"
EDIT1 = (24, 120, 281, 44)  # the data field in the client area: left, top, width, height
BUTTON1 = (324, 120, 89, 33)  # "Ende"
PING_EVERY_S = 0.020
# A change of the data field counts as the key's once it is wider than the
# text cursor (one pixel), whose blinking changes the field too.
KEY_MIN_WIDTH = 4
KEY_GIVE_UP_S = 3.0
# A frame is on the screen a few ms after the simulator reports it (the
# link's 4 ms gap, then the paint): one reported from this long before a
# key's press up to its pixels may have changed the field itself.
FRAME_BEFORE_S = 0.010
FRAME_AFTER_S = 0.002
OVERWRITTEN_AFTER_S = 0.5

MODES = {
    "silent": ["--mode", "silence"],
    "every300": ["--mode", "valid", "--interval", "300"],
    "default": [],
    "noport": None,
}


def progress(text):
    print(f"ui_responsiveness: {text}", file=sys.stderr, flush=True)


def summary(values):
    if not values:
        return "0 -1 -1 -1"
    return (f"{len(values)} {x_session.percentile(values, 50):.2f} {x_session.percentile(values, 99):.2f} "
            f"{max(values):.2f}")


class Session(x_session.Children):
    """An Xvfb, and the processes started on it, ended by their pid."""

    def __init__(self, work):
        super().__init__()
        self.work = work
        self.display_name = x_session.start_xvfb(self)
        self.x = display.Display(self.display_name)
        self.root = self.x.screen().root
        # A window answers a ping on the root, to those who listen there for
        # structure events (Qt) or redirect its children (a window manager).
        self.root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        self.x.sync()
        self.wm_protocols = self.x.intern_atom("WM_PROTOCOLS")
        self.net_wm_ping = self.x.intern_atom("_NET_WM_PING")

    def close(self):
        self.stop_all()

    def drain_events(self, timeout=0.0):
        """The X events that have come, waiting up to timeout for the first."""
        events = []
        if not self.x.pending_events():
            select.select([self.x.fileno()], [], [], timeout)
        while self.x.pending_events():
            events.append(self.x.next_event())
        return events

    def find_window(self, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            window = x_session.x_window(self.x, TITLE)
            if window is not None:
                return window
            self.drain_events(0.02)
        return None


class Program:
    """norq-demo in a working directory of its own, with its reader."""

    def __init__(self, session, demo, simulator, mode):
        self.session = session
        self.work = tempfile.mkdtemp(prefix=f"norq-ui-{mode}-", dir=session.work)
        self.sim = None
        sim_args = MODES[mode]
        if sim_args is None:
            ini = "[Value]\nPort=5\n"
        else:
            link = os.path.join(self.work, "reader")
            # --verbose: a line on standard error for each frame played.
            self.sim = session.start([simulator, "--link", link, "--verbose"] + sim_args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            self.sim.stdout.readline()  # its device: the link is in place
            os.set_blocking(self.sim.stderr.fileno(), False)
            self.sim_log = b""
            self.frames = []  # (when its report came, whether its data differ from the frame before)
            self.last_data = None
            ini = f"[Value]\nPort=2\n[Ports]\nCOM2={link}\n"
        with open(os.path.join(self.work, "norq.ini"), "w") as f:
            f.write(ini)
        env = dict(os.environ, DISPLAY=session.display_name, QT_QPA_PLATFORM="xcb",
                   XDG_RUNTIME_DIR=self.work)
        # No accessibility bus: the window alone is measured.
        for name in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"):
            env.pop(name, None)
        self.process = session.start([demo], cwd=self.work, env=env, stderr=subprocess.DEVNULL)
        self.window = session.find_window()
        if self.window is None:
            raise RuntimeError(f"{mode}: the window did not come up")
        # Where the client area is on the screen (no window manager: no frame).
        origin = self.window.translate_coords(session.root, 0, 0)
        self.left, self.top = -origin.x, -origin.y

    def point(self, area):
        left, top, width, height = area
        return self.left + left + width // 2, self.top + top + height // 2

    def click(self, area):
        x = self.session.x
        px, py = self.point(area)
        xtest.fake_input(x, X.MotionNotify, x=px, y=py)
        xtest.fake_input(x, X.ButtonPress, 1)
        xtest.fake_input(x, X.ButtonRelease, 1)
        x.sync()

    def focus_data_field(self):
        # As a window manager gives a clicked window the focus, then the click,
        # then the cursor to the end, where a frame leaves it.
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.click(EDIT1)
        x_session.press(self.session.x, self.session.x.keysym_to_keycode(XK.string_to_keysym("End")))

    def valid_frames(self):
        """The valid frames played so far, as (when the simulator's report of
        it came, about its last byte; whether its data differ from the valid
        frame before). Call it often, so that the times are right."""
        if self.sim is None:
            return []
        try:
            chunk = os.read(self.sim.stderr.fileno(), 65536)
        except BlockingIOError:
            chunk = b""
        if chunk:
            now = time.monotonic()
            self.sim_log += chunk
            *lines, self.sim_log = self.sim_log.split(b"\n")
            for line in lines:  # "   3.300 s  valid    12 34 56 78 9A 92"
                fields = line.split()
                if len(fields) >= 8 and fields[2] == b"valid":
                    data = b" ".join(fields[3:8])
                    self.frames.append((now, self.last_data is not None and data != self.last_data))
                    self.last_data = data
        return self.frames

    def pause(self, seconds):
        """Sleeps, noting the frames played meanwhile."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.valid_frames()
            time.sleep(0.001)

    def stop(self):
        self.session.stop(self.process)
        if self.sim is not None:
            self.session.stop(self.sim)


def measure_pings(session, program, seconds):
    sent = {}
    round_trips = []
    seq = 0
    next_send = time.monotonic()
    end = next_send + seconds
    while time.monotonic() < end or (sent and time.monotonic() < end + 2):
        now = time.monotonic()
        if now >= next_send and now < end:
            seq += 1
            message = event.ClientMessage(window=program.window, client_type=session.wm_protocols,
                                          data=(32, [session.net_wm_ping, seq, program.window.id, 0, 0]))
            program.window.send_event(message, event_mask=0)
            session.x.flush()
            sent[seq] = time.monotonic()
            next_send += PING_EVERY_S
        for e in session.drain_events(max(0.0, min(next_send - time.monotonic(), 0.005))):
            if isinstance(e, event.ClientMessage) and e.client_type == session.wm_protocols:
                fields = e.data[1]
                if fields[0] == session.net_wm_ping and fields[1] in sent:
                    round_trips.append((time.monotonic() - sent.pop(fields[1])) * 1000)
    return round_trips, len(sent)


def grab(session, program):
    left, top, width, height = EDIT1
    return session.root.get_image(program.left + left, program.top + top, width, height, X.ZPixmap,
                                  0xFFFFFFFF).data


def common_prefix(a, b):
    """The length of the longest common prefix of two byte strings."""
    lo, hi = 0, min(len(a), len(b))
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if a[:mid] == b[:mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


def changed_width(before, after):
    """How many pixel columns of the data field lie within what changed."""
    stride = EDIT1[2] * 4
    first, last = stride, -1
    for row in range(0, len(before), stride):
        a, b = before[row:row + stride], after[row:row + stride]
        if a != b:
            first = min(first, common_prefix(a, b) // 4)
            last = max(last, (stride - common_prefix(a[::-1], b[::-1])) // 4 - 1)
    return last - first + 1 if last >= 0 else 0


def wait_for_field(session, program, before, differs, give_up):
    """Grabs the data field until differs(before, now) holds: the time of the
    grab that showed it, or None once give_up(now). A change narrower than
    a key's is the cursor's blink and becomes the new before."""
    while True:
        program.valid_frames()
        now = time.monotonic()
        after = grab(session, program)
        if differs(before, after):
            return now
        if give_up(now):
            return None
        if after != before and changed_width(before, after) < KEY_MIN_WIDTH:
            before = after


def measure_keys(session, program, seconds):
    x = session.x
    eight = x.keysym_to_keycode(XK.string_to_keysym("8"))
    backspace = x.keysym_to_keycode(XK.string_to_keysym("BackSpace"))
    key_shown = lambda a, b: changed_width(a, b) >= KEY_MIN_WIDTH  # noqa: E731
    latencies = []
    lost = overwritten = new_data = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        program.valid_frames()
        before = grab(session, program)
        pressed = x_session.press(x, eight)

        def overwritten_or_lost(now, pressed=pressed):
            # A frame sets the field's text: a key not shown well after it never will be.
            after_frames = [t for t, _ in program.valid_frames() if t > pressed]
            return now - pressed > KEY_GIVE_UP_S or (after_frames and now > after_frames[0] + OVERWRITTEN_AFTER_S)

        seen = wait_for_field(session, program, before, key_shown, overwritten_or_lost)
        until = (seen or time.monotonic()) + FRAME_AFTER_S
        met = [changed for t, changed in program.valid_frames() if pressed - FRAME_BEFORE_S <= t <= until]
        if seen is None:
            if met:
                overwritten += 1
            else:
                lost += 1
        elif any(met):
            new_data += 1
        else:
            latencies.append((seen - pressed) * 1000)
        if seen is not None:
            # Back to the field as it was; a frame that came between the two
            # keys has done that already, and the BackSpace took one too many.
            x_session.press(x, backspace)
            taken = time.monotonic()
            back = wait_for_field(session, program, before, lambda a, b: not key_shown(a, b),
                                  lambda now: now - taken > KEY_GIVE_UP_S)
            if back is None and program.sim is not None:
                # The next frame puts the field's text right again.
                frames_before = len(program.valid_frames())
                give_up = time.monotonic() + 5
                while len(program.valid_frames()) == frames_before and time.monotonic() < give_up:
                    program.pause(0.005)
                program.pause(0.1)
        session.drain_events()
        program.pause(random.uniform(0.02, 0.06))
    return latencies, lost, overwritten, new_data


def measure_ende(session, demo, simulator, mode, runs):
    times = []
    for _ in range(runs):
        program = Program(session, demo, simulator, mode)
        try:
            # Anywhere in a silent read (810 ms), after the start-up.
            time.sleep(0.5 + random.uniform(0, 0.81))
            program.click(BUTTON1)
            released = time.monotonic()
            status = program.process.wait(10)
            times.append((time.monotonic() - released) * 1000)
            if status != 0:
                print(f"error {mode}: Ende ended the program with status {status}", flush=True)
        except subprocess.TimeoutExpired:
            print(f"error {mode}: the program did not end within 10 s of Ende", flush=True)
        finally:
            program.stop()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--demo", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--seconds", type=float, default=8, help="pings, then keys, for this long in each mode")
    parser.add_argument("--ende-runs", type=int, default=5, help="clicks on Ende in each mode")
    parser.add_argument("--modes", default=",".join(MODES), help="comma-separated, from: " + ", ".join(MODES))
    options = parser.parse_args()
    # The program runs in a working directory of its own.
    options.demo = os.path.abspath(options.demo)
    options.simulator = os.path.abspath(options.simulator)

    def measure(work):
        try:
            session = Session(work)
        except Exception as error:  # noqa: BLE001 - any reason Xvfb is not there
            print(f"error cannot start Xvfb: {error}", flush=True)
            return 1
        try:
            for mode in options.modes.split(","):
                progress(f"{mode}: pings and keys, {options.seconds:g} s each")
                program = Program(session, options.demo, options.simulator, mode)
                try:
                    program.focus_data_field()
                    time.sleep(1.5)  # the click, and whatever start-up still has
                    session.drain_events()
                    pings, unanswered = measure_pings(session, program, options.seconds)
                    print(f"ping {mode} {summary(pings)}", flush=True)
                    if unanswered:
                        print(f"error {mode}: {unanswered} pings unanswered", flush=True)
                    keys, lost, overwritten, new_data = measure_keys(session, program, options.seconds)
                    print(f"key {mode} {summary(keys)} {overwritten} {new_data}", flush=True)
                    if lost:
                        print(f"error {mode}: {lost} keys never reached the screen", flush=True)
                finally:
                    program.stop()
                progress(f"{mode}: Ende, {options.ende_runs} runs")
                times = measure_ende(session, options.demo, options.simulator, mode, options.ende_runs)
                if times:
                    median = x_session.percentile(times, 50)
                    print(f"ende {mode} {len(times)} {median:.2f} {max(times):.2f}", flush=True)
        finally:
            session.close()
        return 0

    return x_session.run_reporting_errors("norq-ui-", measure)


if __name__ == "__main__":
    sys.exit(main())
