#!/usr/bin/python3
"""Runs a program and prints its wall time in ms and the peak resident memory, in MiB, of the
program and every process below it together (sampled every 20 ms from /proc), on one line.
Its output goes to the file named by OUT (default /dev/null); its exit code is passed on.

    process_tree_peak.py PROGRAM [ARGS...]
"""
import os
import subprocess
import sys
import time


def tree_kib(root):
    children = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/stat') as f:
                stat = f.read()
            parent = int(stat[stat.rindex(')') + 2:].split()[1])
            children.setdefault(parent, []).append(int(name))
        except (OSError, ValueError):
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        try:
            with open(f'/proc/{pid}/statm') as f:
                total += int(f.read().split()[1]) * (os.sysconf('SC_PAGE_SIZE') // 1024)
        except (OSError, ValueError):
            pass
        todo += children.get(pid, [])
    return total


start = time.monotonic()
with open(os.environ.get('OUT', '/dev/null'), 'w') as out:
    program = subprocess.Popen(sys.argv[1:], stdout=out, stderr=subprocess.STDOUT)
    peak = 0
    while program.poll() is None:
        peak = max(peak, tree_kib(program.pid))
        time.sleep(0.02)
print(int((time.monotonic() - start) * 1000), peak // 1024)
sys.exit(program.returncode)
