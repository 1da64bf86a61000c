#!/usr/bin/env python3
"""admin_cases.py BIN DIR - what an administrator does to a base while a
host relays from it: a relaying host (`run --headless --for`, a service's
loop, Poll 300) runs on the base beside a loopback smart host
(tests/fixtures/smtp_server.py, which defers later@example.com and refuses
nobody@example.com); mail submitted meanwhile leaves at once; the queue
commands act on queued, held and deferred jobs and the running host sees
each action.  Stops what it starts by PID.  Exits non-zero on a failure."""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, reg_values, start_smarthost, wine  # noqa: E402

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


def show(job):
    """queue show: exit code, output, the state word and the attempts."""
    code, out = host("queue", "show", job)
    st = re.search(r"state:\s+(\w+)", out)
    at = re.search(r"attempts:\s+(\d+)", out)
    return code, out, st.group(1) if st else None, int(at.group(1)) if at else None


def recipients():
    got = set()
    for m in received():
        got.update(re.findall(rb"X-Envelope-To: <?([^>\r\n]+)", m))
    return {g.decode() for g in got}


def reports_of(job):
    rdir = os.path.join(BASE, "reports")
    return [n for n in os.listdir(rdir) if n.startswith(job)] if os.path.isdir(rdir) else []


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

    # Without --base the installed program takes the base its installer
    # recorded; a copy elsewhere its own folder.
    inst = os.path.join(DIR, "inst")
    os.makedirs(inst)
    for n in ("corvane.exe", "corvanec.dll", "tcpip.dll"):
        shutil.copy(os.path.join(BIN, n), inst)
    key = "HKLM\\Software\\Corvane"
    saved = reg_values(key) or {}
    inst_w = wine("winepath", "-w", inst)[1].strip()
    wine("reg", "add", key, "/v", "InstallDir", "/d", inst_w, "/f")
    wine("reg", "add", key, "/v", "BaseDirectory", "/d", BASE_W, "/f")
    try:
        job = submit("first@example.com")
        code, out = wine(os.path.join(inst, "corvane.exe"), "queue")
        check(code == 0 and job in out, "no --base: the installer's base: " + out.strip())
        code, out = wine(os.path.join(BIN, "corvane.exe"), "queue")
        check(code == 2 and "no configuration file" in out and job not in out,
              "no --base, another copy: its own folder: " + out.strip())
        host("queue", "delete", job)
    finally:
        for name in ("InstallDir", "BaseDirectory"):
            if name in saved:
                wine("reg", "add", key, "/v", name, "/d", saved[name], "/f")
            else:
                wine("reg", "delete", key, "/v", name, "/f")

    # Each queue command on a queued job, with no host running; the host
    # started afterwards shows what each did.  (With a host running a
    # queued job leaves at once, so these come first.)
    q1, q2, q3, q4 = (submit("now%d@example.com" % i) for i in range(1, 5))
    code, out = host("queue", "retry", q1)
    check(code == 0 and "is due already" in out, "retry, queued: due already: " + out.strip())
    code, out = host("queue", "release", q1)
    check(code == 0 and "was not held" in out, "release, queued: not held: " + out.strip())
    code, out = host("queue", "hold", q2)
    check(code == 0 and "is held" in out, "hold, queued: " + out.strip())
    code, out = host("queue", "hold", q2)
    check(code == 0 and "was held already" in out, "hold, held: held already: " + out.strip())
    code, out = host("queue", "delete", q3)
    check(code == 0 and "gets no report" in out, "delete, queued: " + out.strip())
    check(show(q3)[0] == 2, "show of a deleted job: exit 2")
    check(show(q4)[2:] == ("queued", 0), "show, queued: state queued, 0 attempts")
    check(show(q2)[2] == "held", "show, held: state held")
    code, out = host("queue", "flush")
    check(code == 1 and "no host relays" in out, "flush with no host running: exit 1: " +
          out.strip())
    code, out = host("queue", "hold", "NOSUCHJOB")
    check(code == 2, "hold of an unknown job: exit 2")
    code, out = host("queue", "retry")
    check(code == 2, "retry without a job id or --all: exit 2")

    relaying = Relaying("relaying")
    check(wait_for(lambda: {"now1@example.com", "now4@example.com"} <= recipients(), 30),
          "the first walk at start relays the queued jobs")
    check("now2@example.com" not in recipients() and show(q2)[2:] == ("held", 0),
          "a held job is never walked")
    check("now3@example.com" not in recipients(), "a deleted job is never sent")

    # Mail leaves at once: submit and release wake the relaying host,
    # whose poll is five minutes away.
    submit("now5@example.com")
    check(wait_for(lambda: "now5@example.com" in recipients(), 60),
          "a submitted message is relayed while the host runs (Poll 300)")
    code, out = host("queue", "release", q2)
    check(code == 0 and wait_for(lambda: "now2@example.com" in recipients(), 60),
          "release, held: relayed at once by the running host")

    # Live figures: STATS.DAT is written after every walk, so stats is
    # current while the host runs.
    code, out = host("stats")
    check(code == 0 and re.search(r"(?m)^  .*\s[1-9]\d*$", out) is not None,
          "stats while the host runs: " + " / ".join(out.splitlines()[:4]))

    # A deferred job under the running host.
    d = submit("later@example.com")
    check(wait_for(lambda: show(d)[3] == 1, 60), "the smart host defers the job")
    code, out, st, at = show(d)
    print(out)
    check(st == "deferred" and "450 4.2.1 mailbox busy" in out and
          re.search(r"next attempt: .* \(in \d+ s\)", out) is not None,
          "show, deferred: state, the reply, the next attempt")
    code, out = host("queue", "retry", d)
    check(code == 0 and "is due now" in out, "retry, deferred: " + out.strip())
    check(wait_for(lambda: show(d)[3] == 2, 60), "retry, deferred: the running host tries it")
    code, out = host("queue", "hold", d)
    check(code == 0 and show(d)[2] == "held", "hold, deferred: held")
    code, out = host("queue", "retry", "--all")
    check(code == 0 and "0 job(s) made due" in out, "retry --all leaves a held job: " +
          out.strip())
    code, out = host("queue", "retry", d)
    check(code == 0 and "due once released" in out, "retry, held: stays held: " + out.strip())
    walks = relaying.walks()
    code, out = host("queue", "flush")
    check(code == 0 and wait_for(lambda: relaying.walks() > walks, 30),
          "flush: the running host walks now")
    check(show(d)[3] == 2, "a held job is not tried by a walk")
    code, out = host("queue", "release", d)
    check(code == 0 and wait_for(lambda: show(d)[3] == 3, 60),
          "release, held after a retry: the running host tries it")
    check(show(d)[2] == "deferred", "deferred again after its third attempt")
    code, out = host("queue", "hold", d)
    code, out = host("queue", "delete", d)
    check(code == 0 and show(d)[0] == 2 and not reports_of(d), "delete, held: gone, no report")

    e = submit("later@example.com", sender="sender@example.com")
    check(wait_for(lambda: show(e)[3] == 1, 60), "a second deferred job")
    code, out = host("queue", "delete", e, "--report")
    check(code == 0 and "delivery report" in out and len(reports_of(e)) == 1,
          "delete --report, deferred: the report is kept: " + out.strip())
    check(wait_for(lambda: "sender@example.com" in recipients(), 60),
          "delete --report: the report reaches the sender at once")
    f = submit("later@example.com")
    check(wait_for(lambda: show(f)[3] == 1, 60), "a third deferred job")
    code, out = host("queue", "delete", f)
    check(code == 0 and show(f)[0] == 2 and not reports_of(f), "delete, deferred: no report")
    relaying.stop()
    relaying = None

    # The main window walks at start-up, and at once when it goes on after
    # Pause (the menu commands sent as the menu would).
    if os.environ.get("DISPLAY"):
        g = submit("window@example.com")
        window = subprocess.Popen(["wine", EXE, "--base", BASE_W, "run", "--exit-after", "40"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  stdin=subprocess.DEVNULL)
        try:
            check(wait_for(lambda: "window@example.com" in recipients(), 30),
                  "the main window's first walk at start-up (Poll 300)")
            screens = os.path.join(BIN, "cvscreens.exe")
            pause = str(40003)  # IDM_PAUSE
            wine(screens, "--command", "CorvaneMain", pause)
            time.sleep(1)
            submit("paused@example.com")
            time.sleep(3)
            check("paused@example.com" not in recipients(), "a paused window does not walk")
            wine(screens, "--command", "CorvaneMain", pause)
            check(wait_for(lambda: "paused@example.com" in recipients(), 30),
                  "going on after Pause walks at once")
        finally:
            window.kill()
            window.wait()
finally:
    if relaying:
        relaying.stop()
    server.terminate()
    server.wait()

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
