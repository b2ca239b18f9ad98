"""What the scripts that watch the window from outside share: the processes
they start, ended by their pid, an Xvfb of their own, the window found on
it by its title, a key pressed there, and the percentiles of their timings.

Used by bench/ui_responsiveness.py and tests/window/accessibility_test.py
(Debian's /usr/bin/python3). python3-xlib is imported only by the functions
that need it, so that a script can say itself when it is missing.
"""
import os
import select
import signal
import subprocess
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
