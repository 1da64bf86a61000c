#!/usr/bin/python3
"""bench_queue.py QUEUE_DIR COUNT SIZE - fill a queue folder with COUNT
jobs of one recipient each whose messages have SIZE bytes (a few headers,
then lines of 78 characters), in the queue's envelope form; used by the
relay benchmark, where submitting thousands of jobs one process at a time
would take longer than relaying them.  Writes the message once and links
the others to it when it can.

bench_queue.py --message FILE SIZE - only the message, for a submit."""
import os
import sys
import time

queue, size = sys.argv[1], int(sys.argv[3])
count = 0 if queue == "--message" else int(sys.argv[2])
if count:
    os.makedirs(queue, exist_ok=True)
head = (b"From: bench@example.org\r\nTo: sink@example.net\r\nSubject: bench\r\n"
        b"Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n")
line = b"0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n"
body = bytearray(head)
while len(body) + len(line) <= size:
    body += line
body += b"x" * max(0, size - len(body) - 2) + b"\r\n" if len(body) < size else b""
if sys.argv[1] == "--message":
    with open(sys.argv[2], "wb") as f:
        f.write(bytes(body))
    sys.exit(0)
now = int(time.time()) - 60
first = None
for i in range(count):
    job = "B%07d" % (i + 1)
    msg = os.path.join(queue, job + ".msg")
    if first is None:
        with open(msg, "wb") as f:
            f.write(bytes(body))
        first = msg
    else:
        try:
            os.link(first, msg)
        except OSError:
            with open(msg, "wb") as f:
                f.write(bytes(body))
    with open(os.path.join(queue, job + ".env"), "w", newline="\n") as f:
        f.write("corvane-envelope 1\nid: %s\nfrom: bench@example.org\ncreated: %d\n"
                "next: %d\nattempts: 0\nstate: queued\nrcpt: pending sink@example.net\nend\n"
                % (job, now, now))
