"""What the scripts that watch the window from outside share: the processes
they start, ended by their pid, and an Xvfb of their own.

Used by bench/ui_responsiveness.py and tests/window/accessibility_test.py
(Debian's /usr/bin/python3).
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
