#!/usr/bin/python3
"""norq-demo as a screen reader meets it.

Runs the program under Xvfb against a silent reader (a pseudo-terminal this
script holds) with the AT-SPI accessibility bus switched on, as a screen
reader switches it on, and asks it what a screen reader asks, through the
Atspi bindings:

- the window, the data field, "Ende" and the status line, by role and name;
- every query answered while the silent reader is polled, none kept waiting
  for a read (how fast is the benchmark's to measure);
- an event for each new status and for new data;
- "Ende" reached with Tab and pressed with Enter: the program ends, the
  device is free and has its line settings back.

usage: accessibility_test.py NORQ_DEMO  (inside its own D-Bus session)
Exit status 0 passed, 1 failed, 77 skipped: something it needs cannot run
here, named on the last line.
"""
import os
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "linekit"))
import x_session  # noqa: E402

SKIP = 77
# A window that sat in the 810 ms silent read would keep a query waiting
# most of that; a busy machine keeps nothing near this long.
QUERY_LIMIT_MS = 400.0
QUERY_SECONDS = 3.0  # more than three silent cycles of 810 ms
TITLE = "NORQ-RO Demo V1.0"
NO_TRANSPONDER = "kein Transponder im Feld"


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as error:
    skip(f"the Atspi GObject bindings cannot be loaded (python3-gi, gir1.2-atspi-2.0): {error}")
try:
    from Xlib import X, XK, display
except ImportError as error:
    skip(f"python3-xlib cannot be loaded: {error}")

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def spin(seconds, until=None):
    """Lets the Atspi events in for up to seconds; True once until() holds."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        if until is not None and until():
            return True
        time.sleep(0.005)
    return until is not None and until()


def start_xvfb(children, work):
    try:
        return x_session.start_xvfb(children, os.path.join(work, "xvfb.log"))
    except (OSError, RuntimeError) as error:
        skip(f"Xvfb cannot be started: {error}")


def start_accessibility_bus(children, env):
    try:
        x_session.start_accessibility_bus(children, env)
    except RuntimeError as error:
        skip(str(error))


def states(accessible):
    return {s.value_nick for s in accessible.get_state_set().get_states()}


def relation_targets(accessible, kind):
    return [r.get_target(i) for r in accessible.get_relation_set() if r.get_relation_type() == kind
            for i in range(r.get_n_targets())]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    demo = sys.argv[1]
    children = x_session.Children()
    work = tempfile.mkdtemp(prefix="norq-a11y-")
    try:
        env = x_session.accessible_program_env(work)
        env["DISPLAY"] = start_xvfb(children, work)
        os.environ["DISPLAY"] = env["DISPLAY"]
        start_accessibility_bus(children, env)

        # The reader: silent until the script writes a frame.
        master, slave = os.openpty()
        tty.setraw(slave)
        settings_before = termios.tcgetattr(slave)
        device = os.ttyname(slave)
        with open(os.path.join(work, "norq.ini"), "w") as ini:
            ini.write(f"[Value]\nPort=2\n[Ports]\nCOM2={device}\n")
        program = children.start([demo], cwd=work, env=env, stderr=open(os.path.join(work, "demo.err"), "w"))

        app = x_session.find_application("norq-demo")
        if not check(app is not None, "norq-demo is on the accessibility bus"):
            print(open(os.path.join(work, "demo.err")).read())
            return 1
        # Every query below goes to the program, none is answered from a cache.
        app.set_cache_mask(Atspi.Cache.NONE)
        window = app.get_child_at_index(0)
        check(window.get_role() == Atspi.Role.FRAME and window.get_name() == TITLE,
              f'the window is a frame named "{TITLE}" (got {window.get_role_name()} "{window.get_name()}")')
        parts = list(x_session.descendants(window))
        for part in parts:
            print(f"     {part.get_role_name()}: \"{part.get_name()}\" {sorted(states(part))}")

        fields = [p for p in parts if p.get_role() == Atspi.Role.TEXT]
        check(len(fields) == 1, "one text field")
        field = fields[0] if fields else None
        if field is not None:
            check(field.get_name() == "Transponderdaten:", f'the data field is named by its label (got "{field.get_name()}")')
            check({"editable", "focusable"} <= states(field), "the data field is editable text")
            labels = relation_targets(field, Atspi.RelationType.LABELLED_BY)
            check([label.get_name() for label in labels] == ["Transponderdaten:"]
                  and labels[0].get_role() == Atspi.Role.LABEL, "the data field is labelled by its label")
            check(Atspi.Text.get_text(field, 0, -1) == "00 00 00 00 00", "the data field reads 00 00 00 00 00")
        bars = [p for p in parts if p.get_role() == Atspi.Role.STATUS_BAR]
        check(len(bars) == 1, "one status bar")
        bar = bars[0] if bars else None
        if bar is not None:
            check(bar.get_name() == NO_TRANSPONDER, f'the status bar reads "{NO_TRANSPONDER}" (got "{bar.get_name()}")')
        buttons = [p for p in parts if p.get_role() == Atspi.Role.PUSH_BUTTON]
        check([b.get_name() for b in buttons] == ["Ende"], '"Ende" is the one button')
        ende = buttons[0] if buttons else None
        if ende is not None:
            check("focusable" in states(ende), '"Ende" takes the keyboard focus')
        if field is None or bar is None or ende is None:
            return 1

        # Queries while the program polls the silent reader.
        queries = {
            "window name": lambda: window.get_name(),
            "window children": lambda: window.get_child_count(),
            "status bar name": lambda: bar.get_name(),
            "data field text": lambda: Atspi.Text.get_text(field, 0, -1),
            "data field extents": lambda: Atspi.Component.get_extents(field, Atspi.CoordType.SCREEN),
            "button states": lambda: ende.get_state_set(),
        }
        times = {name: [] for name in queries}
        end = time.monotonic() + QUERY_SECONDS
        while time.monotonic() < end:
            for name, query in queries.items():
                began = time.monotonic()
                try:
                    query()
                except GLib.Error:  # no answer in time
                    pass
                times[name].append((time.monotonic() - began) * 1000)
        every = [t for series in times.values() for t in series]
        print(f"     {len(every)} queries in {QUERY_SECONDS:.0f} s with a silent reader: median "
              f"{x_session.percentile(every, 50):.2f} ms, p99 {x_session.percentile(every, 99):.2f} ms, "
              f"max {max(every):.2f} ms")
        slowest = max(times, key=lambda name: max(times[name]))
        check(max(every) <= QUERY_LIMIT_MS,
              f"every query answered within {QUERY_LIMIT_MS:.0f} ms (slowest: {slowest}, {max(times[slowest]):.1f} ms)")
        check(program.poll() is None and bar.get_name() == NO_TRANSPONDER, "still polling the silent reader")

        # Events, as a screen reader listens for them.
        events = []

        def heard(event):
            try:
                events.append((event.type, event.source.get_role(), event.source.get_name(), event.any_data))
            except GLib.Error:
                pass

        listener = Atspi.EventListener.new(heard)
        for kind in ("object:property-change:accessible-name", "object:text-changed:insert"):
            listener.register(kind)

        def status_events():
            return [e[2] for e in events if e[0].startswith("object:property-change:accessible-name")
                    and e[1] == Atspi.Role.STATUS_BAR]

        def data_events():
            return [e[3] for e in events if e[0].startswith("object:text-changed:insert") and e[1] == Atspi.Role.TEXT]

        valid = bytes([0x12, 0x34, 0x56, 0x78, 0x9A, 0x12 ^ 0x34 ^ 0x56 ^ 0x78 ^ 0x9A])
        damaged = bytes([0x01, 0x02, 0x03, 0x04, 0x05, 0x00])
        # The registry tells the program of a new listener a little later, and
        # until then it sends nothing. Damaged frames until one is heard: they
        # leave the data field alone. Each gets 3 s: the poll after "Fehler"
        # waits out a silent read (810 ms), or, where frames have come about a
        # second apart, for the next one due (up to 1.35 s); a frame written
        # sooner would only be "Fehler" again.
        for _ in range(6):
            os.write(master, damaged)
            if spin(3, lambda: status_events()[-2:] == ["Fehler", NO_TRANSPONDER]):
                break
        check(status_events()[-2:] == ["Fehler", NO_TRANSPONDER],
              f"the program sends events to a new listener (heard: {status_events()})")
        while True:  # until a frame written twice has had its say
            heard_so_far = len(events)
            spin(0.6)
            if len(events) == heard_so_far:
                break
        del events[:]
        steps = [(valid, "Daten OK"), (None, NO_TRANSPONDER), (damaged, "Fehler"), (None, NO_TRANSPONDER)]
        for count, (frame, status) in enumerate(steps, 1):
            if frame is not None:
                os.write(master, frame)
            spin(3, lambda: len(status_events()) >= count)
            check(status_events()[:count] == [s for _, s in steps[:count]],
                  f'an event for the new status "{status}" (heard: {status_events()})')
        check(data_events() == ["12 34 56 78 9A"], f"an event for the new data, once (heard: {data_events()})")
        check(Atspi.Text.get_text(field, 0, -1) == "12 34 56 78 9A", "the data field kept the valid frame's data")

        # A card that stays: its reader repeats the frame, every poll shows it,
        # and a screen reader hears of it once, not every 200 ms.
        del events[:]
        held = bytes([0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0A ^ 0x0B ^ 0x0C ^ 0x0D ^ 0x0E])
        for _ in range(20):
            os.write(master, held)
            spin(0.12)
        spin(0.5)
        check(data_events() == ["0A 0B 0C 0D 0E"],
              f"one event for a card held over ten polls (heard: {data_events()})")

        # The keyboard, as its user works it: the window made active as a window
        # manager makes it, then Tab through the window and Enter on "Ende".
        x = display.Display(env["DISPLAY"])
        target = x_session.x_window(x, TITLE)
        if not check(target is not None, "the window is on the X display"):
            return 1
        target.set_input_focus(X.RevertToParent, X.CurrentTime)
        x.sync()
        check(spin(3, lambda: "active" in states(window)), "the window is active")
        check(spin(2, lambda: "focused" in states(ende)), '"Ende", first in the tab order, has the focus')
        tab = x.keysym_to_keycode(XK.string_to_keysym("Tab"))
        enter = x.keysym_to_keycode(XK.string_to_keysym("Return"))
        x_session.press(x, tab)
        check(spin(2, lambda: "focused" in states(field)), "Tab moves on to the data field")
        x_session.press(x, tab)
        check(spin(2, lambda: "focused" in states(ende)), 'Tab comes back to "Ende"')
        x_session.press(x, enter)
        try:
            status = program.wait(5)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f'Enter on "Ende" ends the program with status 0 (got {status})')
        lock = "/var/lock/LCK.." + device[len("/dev/"):].replace("/", "_")
        check(not os.path.exists(lock), f"the device is free ({lock} gone)")
        check(termios.tcgetattr(slave) == settings_before, "the line has its settings back")
        return 1 if failures else 0
    finally:
        children.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    status = main()
    if failures:
        print(f"{len(failures)} check(s) failed")
    sys.exit(status)
