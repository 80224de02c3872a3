#!/usr/bin/env python3
"""Runs `kvorilsh -P PORT import -i DIR [ARGS...]` on a pseudo-terminal and prints what it wrote
there, then "rc=N" (N its exit status, or -SIGNAL). With --interrupt, types Ctrl-C on the terminal
once a progress line has shown. Every wait is bounded.
"""

import os
import pty
import re
import select
import sys
import time

PROGRESS = re.compile(rb"(^|\n)rows [0-9,]+ .* rows/s\r?\n")


def main():
    args = sys.argv[1:]
    interrupt = args[:1] == ["--interrupt"]
    if interrupt:
        args = args[1:]
    shell, port, folder, rest = args[0], args[1], args[2], args[3:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(shell, [shell, "-P", port, "import", "-i", folder] + rest)
    out = b""
    typed = False
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the program and its terminal are gone
            break
        if not chunk:
            break
        out += chunk
        if interrupt and not typed and PROGRESS.search(out):
            os.write(fd, b"\x03")
            typed = True
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    sys.stdout.write(out.decode(errors="replace").replace("\r\n", "\n"))
    sys.stdout.write("rc=%d\n" % code)


if __name__ == "__main__":
    main()
