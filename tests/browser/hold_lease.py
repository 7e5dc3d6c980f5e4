#!/usr/bin/env python3
"""Holds a lease on a file, as a file server sharing the folder would: a
program that opens the file then waits until the lease is given up.

    hold_lease.py FILE

Prints "held" once the lease is taken and "asked" once an open of the file
asks for it; gives the lease up when a line arrives on standard input (or it
closes)."""

import fcntl
import os
import signal
import sys
import time

F_SETLEASE = 1024  # Linux's fcntl commands for leases
F_GETLEASE = 1025

# The kernel tells the holder of the ask with SIGIO, which would end this
# program; the ask is looked for below instead.
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
while fcntl.fcntl(fd, F_GETLEASE) == fcntl.F_WRLCK:
    time.sleep(0.005)
print("asked", flush=True)
sys.stdin.readline()
try:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
except OSError:
    pass  # the kernel already ended it
os.close(fd)
