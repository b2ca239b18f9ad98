"""What the scripts that watch the window from outside share: the processes
they start, ended by their pid, an Xvfb of their own, the window found on
it by its title, a key pressed there, the percentiles of their timings, and
the accessibility bus a screen reader switches on, with the program on it,
and a run in a folder of its own whose failure is reported to the bench.

Used by bench/ui_responsiveness.py, bench/window_stalls.py and
tests/window/accessibility_test.py (Debian's /usr/bin/python3). python3-xlib
and the Atspi bindings are imported only by the functions that need them, so
that a script can say itself when one is missing.
"""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time


class Children:
    """Processes a script started, ended by their pid on the way out."""

    def __init__(self):
        self.processes = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop_all(self):
        for process in reversed(self.processes):
            self.stop(process)


def run_reporting_errors(prefix, run):
    """Runs run(work) in a folder of its own (its name begins with prefix),
    removed afterwards, and returns what run returns: the script's status.
    What it raises is reported to the bench, which fails the run, as a line
    "error TEXT", and the status is 1."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        return run(work)
    except Exception as error:  # noqa: BLE001 - reported to the bench, which fails the run
        print(f"error {error}", flush=True)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def percentile(values, p):
    """The value p percent of values lie below (values must not be empty)."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def x_window(x, title):
    """The mapped top-level window with that title on display x, or None."""
    from Xlib import X

    for child in x.screen().root.query_tree().children:
        try:
            if child.get_wm_name() == title and child.get_attributes().map_state == X.IsViewable:
                return child
        except Exception:  # a window that went meanwhile
            continue
    return None


def press(x, code):
    """Presses and releases the key with keycode code on display x, through
    XTest; the time of the press, once the server has it."""
    from Xlib import X
    from Xlib.ext import xtest

    xtest.fake_input(x, X.KeyPress, code)
    x.sync()
    pressed = time.monotonic()
    xtest.fake_input(x, X.KeyRelease, code)
    x.sync()
    return pressed


def start_xvfb(children, log_path=os.devnull, timeout=10):
    """Starts an Xvfb that picks a free display itself; its name (":3").

    Raises OSError when Xvfb cannot be run, RuntimeError when it does not
    come up (the end of its log in the message)."""
    read_end, write_end = os.pipe()
    try:
        with open(log_path, "w") as log:
            xvfb = children.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                                   "tcp"], pass_fds=(write_end,), stderr=log)
    finally:
        os.close(write_end)
    number = b""
    end = time.monotonic() + timeout
    while not number.endswith(b"\n") and xvfb.poll() is None:
        ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        tail = ""
        if log_path != os.devnull:
            with open(log_path) as log:
                tail = ": " + log.read().strip()[-300:]
        raise RuntimeError("Xvfb did not start" + tail)
    return ":" + number.decode().strip()


def accessible_program_env(work):
    """The environment for a Qt program under watch on an X display of the
    script's own: its runtime and configuration folders in work, no Wayland,
    accessibility only once a screen reader switches it on."""
    env = dict(os.environ)
    env.update(XDG_RUNTIME_DIR=os.path.join(work, "runtime"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               GSETTINGS_BACKEND="memory", QT_QPA_PLATFORM="xcb")
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    env.pop("WAYLAND_DISPLAY", None)
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    return env


def start_accessibility_bus(children, env):
    """Starts the AT-SPI bus in the D-Bus session the script runs in and
    switches accessibility on, as a screen reader does as it starts.

    Raises RuntimeError when that cannot be done here (the reason in the
    message)."""
    from gi.repository import Gio, GLib

    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        raise RuntimeError("no D-Bus session of its own (run it under dbus-run-session)")
    launcher = "/usr/libexec/at-spi-bus-launcher"
    if not os.access(launcher, os.X_OK):
        raise RuntimeError(f"{launcher} is missing (at-spi2-core)")
    children.start([launcher, "--launch-immediately"], env=env, stderr=subprocess.DEVNULL)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    end = time.monotonic() + 10
    while True:
        try:
            address = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 1000, None)
            if address.unpack()[0]:
                break
        except GLib.Error:
            pass
        if time.monotonic() > end:
            raise RuntimeError("the accessibility bus did not come up (at-spi-bus-launcher)")
        time.sleep(0.1)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))), None,
                  Gio.DBusCallFlags.NONE, 2000, None)


def find_application(name, seconds=40, pid=None):
    """The application of that name on the accessibility bus once it shows
    its window (and is process pid, when given), or None after seconds."""
    from gi.repository import Atspi

    # A busy machine can keep the registry and the program's bridge apart for
    # many seconds; only a program that never comes is a failure.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if (app is not None and app.get_name() == name and app.get_child_count() > 0
                    and (pid is None or app.get_process_id() == pid)):
                return app
        time.sleep(0.1)
    return None


def descendants(accessible):
    """Every accessible below this one, depth first."""
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)
