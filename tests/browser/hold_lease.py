#!/usr/bin/env python3
"""Holds a lease on files, as a file server sharing the folder would: a
program that opens one of them asks for its lease, and the engine gives the
holder a moment to let go before it calls the file in use.

    hold_lease.py FILE...

Prints "held" once every lease is taken and "asked" once an open of the first
file asks for its lease. When a line arrives on standard input (or it closes)
prints "asked N", the number of files whose lease some open asked for, and
gives the leases up."""

import fcntl
import os
import select
import signal
import sys

F_SETLEASE = 1024  # Linux's fcntl commands for leases
F_GETLEASE = 1025

# The kernel tells the holder of an ask with SIGIO, which would end this
# program; the asks are looked for below instead.
signal.signal(signal.SIGIO, signal.SIG_IGN)
fds = [os.open(name, os.O_RDONLY | os.O_CLOEXEC) for name in sys.argv[1:]]
for fd in fds:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
told = False
while not select.select([sys.stdin], [], [], 0.005)[0]:
    if not told and fcntl.fcntl(fds[0], F_GETLEASE) != fcntl.F_WRLCK:
        print("asked", flush=True)
        told = True
sys.stdin.readline()
# An ask turns a write lease into the read lease the opener leaves room for.
asked = sum(1 for fd in fds if fcntl.fcntl(fd, F_GETLEASE) != fcntl.F_WRLCK)
print(f"asked {asked}", flush=True)
for fd in fds:
    try:
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
    except OSError:
        pass  # the kernel already ended it
    os.close(fd)
