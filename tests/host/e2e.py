#!/usr/bin/env python3
"""e2e.py BIN DIR VERSION - the whole chain: corvane.exe with the real module
and TCP library relays a queue to the loopback smart host started by
smarthost-start.sh DIR; what the server received is compared with what was
queued (the Received header names the build's VERSION).  Runs the program
under Wine; exits non-zero on any difference."""
import os
import re
import subprocess
import sys

BIN, DIR, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
EXE = os.path.join(BIN, "corvane.exe")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def host(*args, stdin=None):
    cmd = ["wine", EXE, "--base", BASE] + list(args)
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=240)
    return p.returncode, p.stdout.decode("latin-1") + p.stderr.decode("latin-1")


def headers_and_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


port = int(open(os.path.join(DIR, "smarthost.port")).read().split()[0])
BASE = os.path.join(DIR, "base")
os.makedirs(BASE, exist_ok=True)
with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
    f.write("[GENERAL]\nMYNAME : example.org\nRETRY : 10m\nMAXAGE : 1d\n\n"
            "[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %d\nPoll : 300\n" % port)

# The messages: plain, dot lines, a long line, a folded header, an
# unqualified From, several recipients, 8-bit text, from standard input.
long_line = "L" * 990  # RFC 5321 allows 998
messages = [
    ("ann@example.org", ["a1@example.com"],
     b"Subject: e2e plain\r\nFrom: Ann <ann@example.org>\r\nDate: Tue, 22 Dec 2026 10:00:00 +0000\r\n\r\n"
     b"Hello.\r\n", False),
    ("bob@example.org", ["b1@example.com", "b2@example.com", "Bee <b3@example.com>"],
     b"Subject: e2e dots\r\nFrom: bob@example.org\r\nX-Long: first part\r\n and the fold\r\n\r\n"
     b".\r\n..two\r\n. space\r\nend.\r\n" + long_line.encode() + b"\r\n\xe9t\xe9\r\n", True),
    ("carl", ["c1@example.com"],
     b"Subject: e2e unqualified\r\nFrom: carl\r\n\r\nbody\r\n", False),
]
ids = {}
for sender, rcpts, data, use_stdin in messages:
    args = ["submit", "--from", sender]
    for r in rcpts:
        args += ["--to", r]
    if use_stdin:
        code, out = host(*args, stdin=data)
    else:
        path = os.path.join(DIR, "msg%d.txt" % len(ids))
        open(path, "wb").write(data)
        code, out = host(*(args + [path]))
    check(code == 0, "submit exit code %d: %s" % (code, out))
    m = re.search(r"queued job ([0-9A-Z]+)", out)
    check(m is not None, "submit names the job: " + out)
    ids[data] = m.group(1) if m else "?"

code, out = host("run", "--headless", "--until-idle")
print(out)
check(code == 0, "headless run exit code %d" % code)
check("3 job(s) delivered" in out, "three jobs delivered")

received = {}
rdir = os.path.join(DIR, "received")
for n in sorted(os.listdir(rdir)):
    if n.endswith(".eml"):
        data = open(os.path.join(rdir, n), "rb").read()
        subject = re.search(rb"\r\nSubject: (.*?)\r\n", data)
        if subject and subject.group(1).startswith(b"e2e"):  # the window test shares the server
            received[subject.group(1)] = data
check(len(received) == 3, "three messages received, got %d" % len(received))

for sender, rcpts, data, _ in messages:
    oh, ob = headers_and_body(data)
    subject = [h for h in oh if h.startswith(b"Subject: ")][0][9:]
    got = received.get(subject)
    check(got is not None, "received %r" % subject)
    if got is None:
        continue
    gh, gb = headers_and_body(got)
    env_from = gh[0]
    want_from = sender if "@" in sender else sender + "@example.org"
    check(env_from == b"X-Envelope-From: <%s>" % want_from.encode(), "envelope sender %r" % env_from)
    env_to = [h[16:-1].decode() for h in gh if h.startswith(b"X-Envelope-To: ")]
    want_to = [re.sub(r".*<(.*)>", r"\1", r) for r in rcpts]
    check(env_to == want_to, "envelope recipients %r" % env_to)
    rest = [h for h in gh if not h.startswith(b"X-Envelope-")]
    check(rest[0] == b"Received: from Spooler by example.org (Corvane v%s) ID %s;" % (VERSION.encode(), ids[data].encode()),
          "Received header names the job: %r" % rest[0])
    # Every header of the queued message arrives, except an unqualified
    # From, which is replaced by its corrected form.
    for h in oh:
        if h == b"From: carl":
            check(b"From: carl@example.org" in rest, "corrected From")
            continue
        check(h in rest, "header %r kept" % h)
    check(gb == ob, "body of %r arrives unchanged" % subject)
    check(any(h.startswith(b"Message-ID: <") for h in rest), "a Message-ID made at submit")

# Refused and deferred recipients: one report, one recipient still queued.
code, out = host("submit", "--from", "dan@example.org", "--to", "nobody@example.net",
                 "--to", "busy@example.net", "--to", "d1@example.com", stdin=b"Subject: e2e mixed\r\n\r\nx\r\n")
check(code == 0, "submit mixed")
code, out = host("run", "--headless", "--until-idle")
print(out)
check(code == 1, "a run that leaves a recipient waiting exits 1, got %d" % code)
code, out = host("queue")
check(re.search(r"pending\s+busy@example.net", out) is not None, "busy recipient still queued:\n" + out)
check(re.search(r"delivered\s+d1@example.com", out) is not None, "d1 delivered:\n" + out)
code, out = host("reports")
check("Final-Recipient: rfc822; nobody@example.net" in out and "Status: 5.1.1" in out,
      "report for the refused recipient:\n" + out)
# The report went to the sender as a job from the null path, relayed like
# any mail.
bounces = []
for n in sorted(os.listdir(rdir)):
    if n.endswith(".eml"):
        data = open(os.path.join(rdir, n), "rb").read()
        if data.startswith(b"X-Envelope-From: <>\r\nX-Envelope-To: <dan@example.org>\r\n"):
            bounces.append(data)
check(len(bounces) == 1, "one report relayed to the sender from <>, got %d" % len(bounces))
check(all(b"report-type=delivery-status" in b and b"Final-Recipient: rfc822; nobody@example.net" in b
          and b"Subject: e2e mixed" in b for b in bounces), "the relayed report names the refused recipient")
code, out = host("stats")
check(re.search(r"Total RCPTs sent\s+9", out) is not None, "statistics kept:\n" + out)

# A full disk: the report cannot be stored, so the job is held and the run
# says so (exit 4); once space is back the report is stored and relayed,
# and the accepted recipient has exactly one copy.
def count_to(addr):
    n = 0
    for name in os.listdir(rdir):
        if name.endswith(".eml") and ("X-Envelope-To: <%s>" % addr).encode() in open(os.path.join(rdir, name), "rb").read():
            n += 1
    return n
code, out = host("submit", "--from", "fay@example.org", "--to", "nobody@example.net",
                 "--to", "full@example.com", stdin=b"Subject: e2e full disk\r\n\r\nx\r\n")
os.environ["CORVANE_DISK_FULL"] = "1"
code, out = host("run", "--headless", "--until-idle")
del os.environ["CORVANE_DISK_FULL"]
print(out)
check(code == 4 and "the disk is full" in out, "a full disk is named and exits 4, got %d" % code)
code, out = host("run", "--headless", "--until-idle")
print(out)
check(count_to("full@example.com") == 1, "one copy to the accepted recipient, got %d" % count_to("full@example.com"))
check(count_to("fay@example.org") == 1, "the report reached the sender once, got %d" % count_to("fay@example.org"))
code, out = host("queue")
check("fay@example.org" not in out, "the job left once its report was stored:\n" + out)

# A host killed after a delivery but before its outcome is written sends
# that job once more; one killed just after, never.
for point, copies in (("outcome-reached", 2), ("journal-written", 1)):
    addr = "%s@example.com" % point
    host("submit", "--from", "kit@example.org", "--to", addr, stdin=b"Subject: e2e crash\r\n\r\nx\r\n")
    os.environ["CORVANE_CRASH_AT"] = point
    code, out = host("run", "--headless", "--until-idle")
    del os.environ["CORVANE_CRASH_AT"]
    check(code == 77, "killed at %s, got %d:\n%s" % (point, code, out))
    code, out = host("run", "--headless", "--until-idle")
    check(count_to(addr) == copies, "killed at %s: %d cop(ies), got %d" % (point, copies, count_to(addr)))

# A timed run (a service's loop) relays at once and ends on time.
code, out = host("submit", "--from", "eve@example.org", "--to", "e1@example.com",
                 stdin=b"Subject: e2e timed\r\n\r\nx\r\n")
code, out = host("run", "--headless", "--for", "4")
print(out)
check(code == 0 and "job(s) delivered" in out and "1 job(s) delivered" in out, "timed run delivers")

# Two host processes on one queue: the lock file keeps their walks apart,
# so each of twelve jobs (a walk lets go after every tenth) arrives once.
for k in range(12):
    host("submit", "--from", "par@example.org", "--to", "p%d@example.com" % k,
         stdin=b"Subject: par %d\r\n\r\nx\r\n" % k)
runs = [subprocess.Popen(["wine", EXE, "--base", BASE, "run", "--headless", "--until-idle"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(2)]
outs = [r.communicate(timeout=240)[0].decode("latin-1") for r in runs]
check(all(r.returncode == 0 for r in runs), "both parallel runs succeed:\n" + "\n".join(outs))
counts = {}
for n in os.listdir(rdir):
    if n.endswith(".eml"):
        m = re.search(rb"\r\nSubject: (par \d+)\r\n", open(os.path.join(rdir, n), "rb").read())
        if m:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
check(sorted(counts.values()) == [1] * 12, "each parallel job arrives once: %r" % counts)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
