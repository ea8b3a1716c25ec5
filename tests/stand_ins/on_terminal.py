#!/usr/bin/env python3
"""Runs a program with its standard error on a pseudo-terminal and its standard output
inherited; what the program wrote to the terminal goes to this script's standard error
(line ends as the program wrote them). Ends with the program's exit status.

    on_terminal.py PROGRAM [ARG...]
"""
import os
import pty
import subprocess
import sys
import termios


def main():
    master, slave = pty.openpty()
    # No echo and no "\n" -> "\r\n" translation, so the bytes read back are the bytes written.
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    child = subprocess.Popen(sys.argv[1:], stderr=slave)
    os.close(slave)
    received = bytearray()
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO: the terminal's last writer has gone
            break
        if not data:
            break
        received += data
    status = child.wait()
    sys.stderr.buffer.write(bytes(received))
    sys.stderr.flush()
    sys.exit(status if status >= 0 else 128 - status)


main()
