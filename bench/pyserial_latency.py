#!/usr/bin/python3
"""Times pyserial's read(200) on a line the bench feeds.

For each frame: prints "ready" right before the read, then, when the read
returns, the CLOCK_MONOTONIC time in seconds, the byte count and the bytes
in hex. The bench writes the frame and takes the latency from its own
last-byte time.
"""
import sys
import time

import serial


def main():
    if len(sys.argv) != 3:
        print("usage: pyserial_latency.py DEVICE FRAMES", file=sys.stderr)
        return 2
    device, frames = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(device, 9600, parity=serial.PARITY_EVEN, timeout=0.81, inter_byte_timeout=0.004)
    try:
        for _ in range(frames):
            print("ready", flush=True)
            data = port.read(200)
            returned = time.monotonic()
            print(f"{returned:.6f} {len(data)} {data.hex().upper()}", flush=True)
    finally:
        port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
