#!/usr/bin/env python3
"""Runs quorbit with its IMAP transcript and, when it ends, prints on standard
error where the time of its start-up scan went: per phase the commands, the
messages they name, and the time from sending the first to the completion of
the last, as the transcript's lines arrive here.

    scan_timeline.py <quorbit> <arguments...>

quorbit's standard output passes through unchanged; its transcript (standard
error, which --debug=imap must turn on) is read here. SIGTERM is passed on.
"""

import re
import signal
import subprocess
import sys
import threading
import time

TAGGED_DONE = re.compile(r"^S: (A\d+) (OK|NO|BAD)\b")
COMMAND = re.compile(r"^C: (A\d+) (.*)$")


def phase_of(command):
    """The phase a command belongs to, by what it asks for."""
    if command.startswith("UID FETCH"):
        if "BODYSTRUCTURE" in command:
            return "describe (structure, sizes, headers)"
        if "BODY.PEEK[]" in command:
            return "bodies"
        if "RFC822.SIZE)" in command and "BODY" not in command:
            return "sizes"
        return "part headers"
    if command.startswith("UID SEARCH HEADER") or command.startswith("APPEND"):
        return "info message"
    if command.startswith("UID STORE") or command.startswith("UID COPY") or \
            command.startswith("UID MOVE"):
        return "action"
    if command.startswith("IDLE"):
        return None
    return "start (login, select, search)"


def count_uids(command):
    match = re.match(r"UID FETCH ([0-9:,*]+) ", command)
    if not match:
        return 0
    total = 0
    for piece in match.group(1).split(","):
        if ":" in piece:
            low, high = piece.split(":")
            if high == "*":
                continue
            total += abs(int(high) - int(low)) + 1
        else:
            total += 1
    return total


def main():
    started = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE, text=True, errors="replace")
    signal.signal(signal.SIGTERM, lambda *_: child.send_signal(signal.SIGTERM))
    pending = {}  # tag -> (phase, sent at)
    phases = {}   # phase -> [commands, uids, first sent, last done, busy seconds]
    order = []

    def read():
        for line in child.stderr:
            now = time.monotonic() - started
            line = line.rstrip("\n")
            sent = COMMAND.match(line)
            if sent:
                phase = phase_of(sent.group(2))
                if phase is None:
                    continue
                if phase not in phases:
                    phases[phase] = [0, 0, now, now, 0.0]
                    order.append(phase)
                phases[phase][0] += 1
                phases[phase][1] += count_uids(sent.group(2))
                pending[sent.group(1)] = (phase, now)
                continue
            done = TAGGED_DONE.match(line)
            if done and done.group(1) in pending:
                phase, at = pending.pop(done.group(1))
                phases[phase][3] = now
                phases[phase][4] += now - at

    reader = threading.Thread(target=read)
    reader.start()
    status = child.wait()
    reader.join()
    print("timeline of the scan (seconds from the start):", file=sys.stderr)
    for phase in order:
        commands, uids, first, last, busy = phases[phase]
        print(f"  {phase:38} {commands:4} commands {uids:6} messages  "
              f"{first:7.3f} .. {last:7.3f}  busy {busy:6.3f} s", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
