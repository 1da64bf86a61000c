#!/usr/bin/env python3
"""policy_cases.py BIN DIR - the sending policy end to end: corvane.exe
against the provider emulator (provider.py) on loopback.

  replies   a table of provider replies -> what became of the jobs (kept
            uncharged, retried, bounced) and of the walk
  sender    the sender the provider demands: MAIL FROM and From: rewritten,
            the display name kept, Reply-To and Message-ID added; check
            --rcpt says a SendAs refusal would not work
  failover  three smart hosts: one down, one whose TLS fails, one working;
            which one served each walk, and check testing each
  restart   pacing across a restart: two runs, the second within the
            minute of the first, never more than the limit a minute at the
            server, everything delivered in the end

Prints each case's findings; exits 1 when a check failed."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures  # noqa: E402

BIN, DIR = (os.path.abspath(a) for a in sys.argv[1:3])
EXE = os.path.join(BIN, "corvane.exe")
HERE = os.path.dirname(os.path.abspath(__file__))
ONLY = sys.argv[3:]


def winpath(p):
    return subprocess.run(["winepath", "-w", p], capture_output=True, text=True).stdout.strip()


class Provider:
    """provider.py in a folder of its own, stopped by its PID."""

    def __init__(self, folder, *options):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.folder = folder
        portfile = os.path.join(folder, "port")
        self.log = open(os.path.join(folder, "provider.out"), "w")
        self.p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "provider.py"),
                                   os.path.join(folder, "got"), portfile] + list(options),
                                  stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(portfile):
                break
            time.sleep(0.1)
        self.port = int(open(portfile).read().split()[0])

    def events(self):
        path = os.path.join(self.folder, "got", "log.jsonl")
        if not os.path.exists(path):
            return []
        return [json.loads(l) for l in open(path) if l.strip()]

    def taken(self):
        return [e for e in self.events() if e["event"] == "taken"]

    def stop(self):
        self.p.terminate()
        self.p.wait(10)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_base(name, module_lines, general=""):
    base = os.path.join(DIR, name)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    with open(os.path.join(base, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\nRETRY : 10m\n%s\n[CorvaneC]\nPoll : 2\n%s"
                % (general, module_lines))
    return base


def host(base, *args, stdin=None, timeout=300):
    p = subprocess.run(["wine", EXE, "--base", winpath(base)] + list(args), input=stdin,
                       capture_output=True, timeout=timeout)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1").replace("\r\n", "\n")


def submit(base, sender, rcpts, message):
    args = ["submit", "--from", sender]
    for r in rcpts:
        args += ["--to", r]
    code, out = host(base, *args, stdin=message)
    m = re.search(r"queued as (\w+)", out) or re.search(r"job (\w+)", out)
    return code, m.group(1) if m else None


def queue_text(base):
    return host(base, "queue")[1]


def attempts(text):
    return [int(n) for n in re.findall(r"(\d+) attempt\(s\)", text)]


def case_replies():
    """Each reply once, at the step named: what the walk and the jobs did."""
    rows = [
        ("DATA", "432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded"),
        ("MAIL", "421 4.7.0 Try again later, closing connection."),
        ("RCPT", "450 4.2.1 Peak SMTP relay limit exceeded for customer"),
        ("DATA", "550 5.4.5 Daily user sending quota exceeded."),
        ("DATA", "554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException"),
        ("MAIL", "530 5.7.57 Client not authenticated to send mail."),
        ("RCPT", "530 5.7.0 Must issue a STARTTLS command first"),
        ("RCPT", "550 5.1.1 No such user"),
        ("DATA", "451 4.3.0 Temporary local problem"),
    ]
    print("reply -> outcome (two jobs queued; the reply answers the first job's command)")
    print("  %-4s %-76s %-9s %-8s %s" % ("at", "reply", "attempts", "reports", "console"))
    for n, (at, reply) in enumerate(rows):
        folder = os.path.join(DIR, "replies%d" % n)
        os.makedirs(folder, exist_ok=True)
        script = os.path.join(folder, "script")
        open(script, "w").write("%s 1 %s\n" % (at, reply))
        prov = Provider(os.path.join(folder, "provider"), "--script", script)
        base = make_base("replies%d/base" % n, "Host : 127.0.0.1\nServer_Port : %d\n" % prov.port)
        for k in range(2):
            submit(base, "ann@example.org", ["r%d@example.com" % k],
                   b"Subject: reply %d\r\n\r\nbody\r\n" % k)
        code, out = host(base, "run", "--headless", "--until-idle")
        q = queue_text(base)
        prov.stop()
        said = [l for l in out.splitlines() if re.search(
            r"throttles|demands|failed for good|wait for attempt|kept \(", l)]
        reports = len(os.listdir(os.path.join(base, "reports"))) \
            if os.path.isdir(os.path.join(base, "reports")) else 0
        a = attempts(q)
        told = " | ".join(re.sub(r"^(\d\d:\d\d:\d\d )?(.*?, Servicing job \w+\.\.\.)?\s*",
                                 "", x)[:60] for x in said[:2])
        print("  %-4s %-76s %-9s %-8d %s" % (at, reply[:76], ",".join(map(str, a)) or "-",
                                            reports, told))
        session_level = not reply.startswith(("550 5.1.1", "451"))
        if session_level:
            check(a and all(x == 0 for x in a), "%s: no job charged (attempts %s)" % (reply, a))
            check(reports == 0, "%s: nothing bounced" % reply)
        elif reply.startswith("550 5.1.1"):
            check(reports == 1, "%s: the refused recipient bounced" % reply)
        else:
            check(1 in a, "%s: the job was charged an attempt" % reply)


def case_sender():
    prov = Provider(os.path.join(DIR, "sender-provider"), "--login", "relay@contoso.test:pw-9",
                    "--send-as", "relay@contoso.test", "--message-id")
    login = "SMTP_Username : relay@contoso.test\nSMTP_Password : pw-9\n"
    base = make_base("sender", "Host : 127.0.0.1:%d\n%s" % (prov.port, login))
    code, out = host(base, "check", "--rcpt", "bob@example.net")
    print(out)
    check(code == 0 and re.search(r"^MAIL: MAIL FROM:<relay@contoso\.test> \(from SMTP_Username",
                                  out, re.M) is not None, "check names the sender it would use")
    base = make_base("sender2", "Host : 127.0.0.1:%d\n%s" % (prov.port, login))
    with open(os.path.join(base, "CORVANE.INI"), "a") as f:
        f.write("FORCED_SENDER : ann@example.org\n")
    code, out = host(base, "check", "--rcpt", "bob@example.net")
    check(code == 1 and re.search(r"^MAIL: .*5\.7\.60.*may not send as this sender", out, re.M)
          is not None, "check: a SendAs refusal would not work")
    check("would not work" in out, "check says would not work")
    base = make_base("sender3", "Host : 127.0.0.1:%d\n%sSMTP_Sender : login\n" % (prov.port, login))
    code, out = host(base, "check", "--rcpt", "bob@example.net")
    check(code == 0 and "RCPT: RCPT TO:<bob@example.net>: 250" in out, "check with SMTP_Sender")
    submit(base, "ann@example.org", ["bob@example.net"],
           b"From: Ann Example <ann@example.org>\r\nSubject: as the mailbox\r\n\r\nhello\r\n")
    code, out = host(base, "run", "--headless", "--until-idle")
    got = prov.taken()
    prov.stop()
    check(code == 0 and len(got) == 1, "delivered as the mailbox (exit %d, %d taken)" % (code, len(got)))
    if got:
        g = got[0]
        print("  received: MAIL FROM %s, From: %s, Reply-To: %s" % (g["from"], g["header_from"],
                                                                    g["reply_to"]))
        check(g["from"] == "relay@contoso.test", "MAIL FROM is the mailbox")
        check(g["header_from"] == '"Ann Example" <relay@contoso.test>', "From: keeps the name")
        check(g["reply_to"] == "<ann@example.org>", "Reply-To is the original sender")


def case_failover():
    down = free_port()
    broken = Provider(os.path.join(DIR, "fo-broken"), "--broken-tls")
    good = Provider(os.path.join(DIR, "fo-good"))
    hosts = "Host : 127.0.0.1:%d, 127.0.0.1:%d, 127.0.0.1:%d\nSMTP_ConnFlags.2 : 4\n" % (
        down, broken.port, good.port)
    base = make_base("failover", hosts + "Host_ReturnAfter : 3\n")
    code, out = host(base, "check")
    print(out)
    check(code == 0, "check exits 0: one would serve")
    check(len(re.findall(r"^Verdict: .* would not work$", out, re.M)) == 2 and
          len(re.findall(r"^Verdict: .* would work$", out, re.M)) == 1, "check tests each")
    check(("Result: a relay would work; 127.0.0.1" in out), "check names the one that serves")
    for walk in range(3):
        submit(base, "ann@example.org", ["w%d@example.com" % walk],
               b"Subject: walk %d\r\n\r\nx\r\n" % walk)
        code, out = host(base, "run", "--headless", "--until-idle")
        served = re.findall(r"Smart host (\S+ port \d+) serves this walk", out)
        passed = re.findall(r"Smart host (\S+ port \d+) did not serve", out)
        print("  walk %d: served by %s; passed over %s" % (walk + 1, served, passed))
        check(code == 0 and served == ["127.0.0.1 port %d" % good.port],
              "walk %d served by the working one" % (walk + 1))
        time.sleep(1)
    check(len(good.taken()) == 3, "all three delivered through the third smart host")

    # one process, one job every 2 s: the one that served keeps serving,
    # and after Host_ReturnAfter (3 s) the first is tried again
    import threading
    base = make_base("failover-run", hosts + "Host_ReturnAfter : 3\n")
    def feed():
        for k in range(6):
            time.sleep(2)
            submit(base, "ann@example.org", ["f%d@example.com" % k], b"Subject: f\r\n\r\nx\r\n")
    t = threading.Thread(target=feed)
    t.start()
    code, out = host(base, "run", "--headless", "--for", "16")
    t.join()
    walks, passed = [], 0
    for line in out.splitlines():
        if "did not serve" in line:
            passed += 1
        m = re.search(r"Smart host (\S+ port \d+) serves this walk", line)
        if m:
            walks.append((line.split(" ", 1)[0], m.group(1), passed))
            passed = 0
    for n, (when, who, before) in enumerate(walks):
        print("  walk %d at %s: served by %s, %d smart host(s) passed over first" % (n + 1, when, who, before))
    check(len(good.taken()) == 9, "all nine delivered through the third smart host")
    check(any(b == 0 for _, _, b in walks), "a walk began with the one that served")
    check(any(b == 2 for _, _, b in walks[1:]), "after Host_ReturnAfter the first was tried again")
    broken.stop()
    good.stop()


def case_restart():
    limit = 5
    prov = Provider(os.path.join(DIR, "restart-provider"), "--per-minute", str(limit))
    base = make_base("restart", "Host : 127.0.0.1:%d\nSMTP_PacePerMinute : %d\n" % (prov.port, limit))
    for k in range(8):
        submit(base, "ann@example.org", ["p%d@example.com" % k], b"Subject: p %d\r\n\r\nx\r\n" % k)
    start = time.time()
    code, out = host(base, "run", "--headless", "--for", "3")
    first = len(prov.taken())
    check(first == limit, "the first run sends %d, got %d" % (limit, first))
    check("paced:" in out, "the first run ends paced")
    code, out = host(base, "run", "--headless", "--until-idle")
    took = time.time() - start
    got = prov.taken()
    times = [e["t"] for e in got]
    worst = max(sum(1 for u in times if t <= u < t + 60) for t in times) if times else 0
    violations = [e for e in prov.events() if e.get("violation")]
    print("  %d delivered in %.0f s over two runs; at most %d in any 60 s at the server; "
          "%d refused for the pace" % (len(got), took, worst, len(violations)))
    check(code == 0 and len(got) == 8, "all 8 delivered in the end (exit %d)" % code)
    check(worst <= limit and not violations, "never more than %d a minute" % limit)
    check(took >= 55, "the second run waited for the minute of the first (%.0f s)" % took)
    prov.stop()


CASES = {"replies": case_replies, "sender": case_sender, "failover": case_failover,
         "restart": case_restart}
for name, fn in CASES.items():
    if ONLY and name not in ONLY:
        continue
    print("== %s" % name)
    fn()
print("%d check(s) failed" % len(failures))
sys.exit(1 if failures else 0)
