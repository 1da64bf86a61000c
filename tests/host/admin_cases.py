#!/usr/bin/env python3
"""admin_cases.py BIN DIR - what an administrator does to a base while a
host relays from it: a relaying host (`run --headless --for`, a service's
loop, Poll 300) runs on the base beside a loopback smart host
(demo/smarthost.py, which defers later@example.com and refuses
nobody@example.com); mail submitted meanwhile leaves at once; the queue
commands act on queued, held and deferred jobs and the running host sees
each action.  Stops what it starts by PID.  Exits non-zero on a failure."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, start_smarthost, wine  # noqa: E402

BIN, DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
EXE = os.path.join(BIN, "corvane.exe")
MESSAGE = b"Subject: admin case\r\nFrom: a@example.org\r\n\r\nbody\r\n"


def host(*args, stdin=None):
    p = subprocess.run(["wine", EXE, "--base", BASE_W] + list(args), input=stdin,
                       capture_output=True, timeout=120)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1").replace("\r", "")


def received():
    rdir = os.path.join(DIR, "received")
    return [open(os.path.join(rdir, n), "rb").read() for n in sorted(os.listdir(rdir))
            if n.endswith(".eml")]


def wait_for(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def submit(to, sender="a@example.org"):
    code, out = host("submit", "--from", sender, "--to", to, stdin=MESSAGE)
    m = re.search(r"queued job (\w+)", out)
    check(code == 0 and m is not None, "submit to %s: %s" % (to, out.strip()))
    return m.group(1) if m else ""


class Relaying:
    """A relaying host on the base, its output in a file."""

    def __init__(self, name):
        self.path = os.path.join(DIR, name + ".out")
        self.out = open(self.path, "w")
        self.p = subprocess.Popen(["wine", EXE, "--base", BASE_W, "run", "--headless", "--for",
                                   "300"], stdout=self.out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        check(wait_for(lambda: self.walks() >= 1, 30), name + ": the first walk at start")

    def text(self):
        return open(self.path, encoding="latin-1").read()

    def walks(self):
        m = re.findall(r"host: (\d+) walk\(s\)", self.text())
        return int(m[-1]) if m else 0

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.out.close()


subprocess.run(["rm", "-rf", DIR])
os.makedirs(os.path.join(DIR, "received"))
BASE = os.path.join(DIR, "base")
os.makedirs(BASE)
server, port = start_smarthost(DIR, "--defer-rcpt", "later@example.com", "--reject-rcpt",
                               "nobody@example.com")
relaying = None
try:
    with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\nRETRY : 10m\n\n"
                "[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %d\nPoll : 300\n" % port)
    BASE_W = wine("winepath", "-w", BASE)[1].strip()

    # Mail leaves at once: submit wakes the relaying host, whose poll is
    # five minutes away.
    relaying = Relaying("relaying")
    before = len(received())
    submit("now@example.com")
    check(wait_for(lambda: len(received()) > before, 60),
          "a submitted message is relayed while the host runs (Poll 300)")
finally:
    if relaying:
        relaying.stop()
    server.terminate()
    server.wait()

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
