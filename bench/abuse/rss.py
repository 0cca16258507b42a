#!/usr/bin/env python3
"""Samples the resident set of programs every INTERVAL seconds until it is stopped (SIGTERM)
or every program has gone: one line per program and sample,
"TIME NAME VMRSS_KIB VMHWM_KIB CPU_SECONDS" (TIME in seconds since the epoch, CPU_SECONDS the
program's user and system time so far), into OUT. VmHWM is the kernel's own peak of VmRSS since the
process started, so the peak is exact even between samples.

usage: rss.py OUT INTERVAL NAME=PID [NAME=PID...]
"""
import os
import signal
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def status(pid):
    """(VmRSS KiB, VmHWM KiB, CPU seconds), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if line.startswith("Vm"))
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read().rsplit(")", 1)[1].split()  # after the command name
        cpu = (int(stat[11]) + int(stat[12])) / TICKS  # utime, stime
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0]), cpu
    except (OSError, KeyError, IndexError, ValueError):
        return None


def main():
    out, interval = sys.argv[1], float(sys.argv[2])
    programs = [arg.split("=", 1) for arg in sys.argv[3:]]
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    with open(out, "w", buffering=1) as f:
        while running[0]:
            now = time.time()
            alive = 0
            for name, pid in programs:
                s = status(pid)
                if s is not None:
                    alive += 1
                    f.write(f"{now:.3f} {name} {s[0]} {s[1]} {s[2]:.2f}\n")
            if not alive:
                break
            time.sleep(interval)


if __name__ == "__main__":
    main()
