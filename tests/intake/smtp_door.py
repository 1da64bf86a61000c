#!/usr/bin/env python3
"""smtp_door.py BIN DIR - the SMTP door of corvane.exe with real clients
(Python's smtplib, swaks, raw sockets), end to end through the queue to the
loopback smart host: what arrives there, the open-relay table (a client
from 127.0.0.2 with a rule for 127.0.0.1 only), the smuggling table (DATA
and BDAT), bad input, a port already in use, and crashes during DATA.
Prints the tables with the replies; exits non-zero on a failed check."""
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, start_smarthost  # noqa: E402

BIN, DIR = sys.argv[1], sys.argv[2]
EXE = os.path.join(BIN, "corvane.exe")
shutil.rmtree(DIR, ignore_errors=True)
os.makedirs(os.path.join(DIR, "received"))
BASE = os.path.join(DIR, "base")
os.makedirs(BASE)
smarthost, sh_port = start_smarthost(DIR)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


PORT = free_port()
# "s3cret" for the account scanner, made by the program itself below
INI = """[GENERAL]
MYNAME : door.test

[CorvaneC]
Host : 127.0.0.1
Server_Port : %d
Poll : 300

[INTAKE]
LISTEN : 127.0.0.1:%d, [::1]:%d
RULE : 127.0.0.1 ::1 relay
RULE : 127.0.0.4 login plainauth
MAX_SIZE : 64k
MAX_CONN_PER_CLIENT : 5
IDLE_TIMEOUT : 3
MAX_BAD_COMMANDS : 4
%s
"""


def wine(*args, stdin=None, timeout=120):
    p = subprocess.run(["wine", EXE, "--base", BASE] + list(args), input=stdin,
                       capture_output=True, timeout=timeout)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1").replace("\r", "")


code, out = wine("intake", "account", "scanner", stdin=b"s3cret\n")
check(code == 0 and out.startswith("ACCOUNT : scanner PBKDF2-SHA256:"), "intake account: " + out)
check("s3cret" not in out, "the password is not shown")
account = out.strip()
with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
    f.write(INI % (sh_port, PORT, PORT, account))


class Host:
    """corvane.exe run --headless --for, its output in a file."""

    def __init__(self, env=None, name="host"):
        self.log = os.path.join(DIR, name + ".log")
        e = dict(os.environ)
        e.update(env or {})
        self.p = subprocess.Popen(["wine", EXE, "--base", BASE, "run", "--headless", "--for", "300"],
                                  stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, env=e)
        for _ in range(300):
            if "smtp: listening" in self.text() or self.p.poll() is not None:
                break
            time.sleep(0.1)

    def text(self):
        return open(self.log, encoding="latin-1").read()

    def wait_for(self, what, seconds=20):
        for _ in range(seconds * 10):
            if what in self.text():
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
        self.p.wait(30)


def received():
    rdir = os.path.join(DIR, "received")
    return [open(os.path.join(rdir, n), "rb").read() for n in sorted(os.listdir(rdir))]


class Raw:
    """A client speaking bytes, bound to a source address of its choice."""

    def __init__(self, source="127.0.0.1", host="127.0.0.1"):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(fam, socket.SOCK_STREAM)
        if fam == socket.AF_INET:
            self.s.bind((source, 0))
        self.s.settimeout(15)
        self.s.connect((host, PORT))
        self.buf = b""
        self.greeting = self.reply()

    def send(self, data):
        self.s.sendall(data)

    def reply(self):
        """One whole reply (its lines), b"" when the connection closed."""
        lines = []
        while True:
            while b"\r\n" not in self.buf:
                try:
                    chunk = self.s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    chunk = b""
                if not chunk:
                    return b"\r\n".join(lines)
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                return b"\r\n".join(lines)

    def cmd(self, line):
        self.send(line + b"\r\n")
        return self.reply()

    def close(self):
        self.s.close()


def last_line(r):
    return r.split(b"\r\n")[-1].decode("latin-1")


host = Host()
check("smtp: listening on 127.0.0.1:%d, [::1]:%d" % (PORT, PORT) in host.text(),
      "the door listens on both addresses")

# --- real clients, end to end -------------------------------------------
s = smtplib.SMTP("127.0.0.1", PORT, timeout=30)
code, caps = s.ehlo("app.example")
check(code == 250 and b"PIPELINING" in caps and b"CHUNKING" in caps and b"SIZE 65536" in caps
      and b"ENHANCEDSTATUSCODES" in caps and b"8BITMIME" in caps, "EHLO offers: %r" % caps)
refused = s.sendmail("ann@example.org", ["b1@example.com", "b2@example.com"],
                     b"Subject: smtplib one\r\nBcc: hidden@example.com\r\n\r\nHello.\r\n.leading dot\r\n")
check(refused == {}, "smtplib: both recipients taken")
s.quit()
s = smtplib.SMTP("::1", PORT, timeout=30)
s.sendmail("ann@example.org", ["six@example.com"],
           b"Subject: smtplib v6\r\nMessage-ID: <own@example.org>\r\nDate: Fri, 1 Jan 2027 10:00:00 +0000\r\n\r\nover IPv6\r\n")
s.quit()

swaks = shutil.which("swaks")
check(swaks is not None, "swaks is installed")
if swaks:
    def run_swaks(*args):
        p = subprocess.run([swaks, "--server", "127.0.0.1", "--port", str(PORT), "--timeout", "20"]
                           + list(args), capture_output=True, timeout=60)
        return p.returncode, (p.stdout + p.stderr).decode("latin-1")

    code, out = run_swaks("--from", "sw@example.org", "--to", "sw1@example.com", "--pipeline",
                          "--header", "Subject: swaks pipelined")
    check(code == 0 and "250 2.0.0 Ok: queued as" in out, "swaks --pipeline: %d" % code)
    code, out = run_swaks("--from", "sw@example.org", "--to", "sw2@example.com", "--li", "127.0.0.4",
                          "--auth", "LOGIN", "--auth-user", "scanner", "--auth-password", "s3cret",
                          "--header", "Subject: swaks login")
    check(code == 0 and "235 2.7.0" in out, "swaks AUTH LOGIN from 127.0.0.4: %d" % code)
    code, out = run_swaks("--from", "sw@example.org", "--to", "sw3@example.com", "--li", "127.0.0.4",
                          "--auth", "PLAIN", "--auth-user", "scanner", "--auth-password", "wrong")
    check(code != 0 and "535 5.7.8" in out, "swaks AUTH PLAIN with a wrong password refused")
    code, out = run_swaks("--from", "sw@example.org", "--to", "sw4@example.com", "--tls")
    check(code != 0 and "STARTTLS" in out, "swaks --tls: STARTTLS is not offered under Wine")

for want in ["smtplib one", "smtplib v6", "swaks pipelined", "swaks login"]:
    check(host.wait_for("delivered", 10), "a job delivered")
deadline = time.time() + 30
while time.time() < deadline and len(received()) < 4:
    time.sleep(0.2)
msgs = received()
by_subject = {}
for m in msgs:
    sub = re.search(rb"\r\nSubject: ([^\r]*)", m)
    by_subject[sub.group(1).decode() if sub else "?"] = m
check(set(by_subject) >= {"smtplib one", "smtplib v6", "swaks pipelined", "swaks login"},
      "each message arrived at the smart host: %s" % sorted(by_subject))
one = by_subject.get("smtplib one", b"")
check(b"Received: from app.example ([127.0.0.1])\r\n\tby door.test (Corvane v" in one,
      "Received: names the client and its address")
check(b"\r\nBcc: hidden@example.com\r\n" in one, "Bcc untouched")
check(re.search(rb"\r\nMessage-ID: <[^>]+@door\.test>\r\n", one) is not None, "Message-ID added")
check(re.search(rb"\r\nDate: ", one) is not None, "Date added")
check(b"\r\n.leading dot\r\n" in one, "dot-stuffing undone on the way in, redone on the way out")
v6 = by_subject.get("smtplib v6", b"")
check(b"([::1])" in v6 and b"<own@example.org>" in v6 and v6.count(b"Message-ID:") == 1
      and v6.count(b"\r\nDate:") == 1, "IPv6 client; its own Message-ID and Date kept")
login = by_subject.get("swaks login", b"")
check(b"with ESMTPA (authenticated as scanner)" in login, "Received says the login")
print(one.decode("latin-1"))
lines = host.text()
check(re.search(r"smtp: accepted from 127\.0\.0\.1: <ann@example\.org> to <b1@example\.com>, "
                r"<b2@example\.com>, \d+ bytes, as job \w+", lines) is not None,
      "the console names the accepted message once")
check(re.search(r"smtp: refused AUTH PLAIN as scanner from 127\.0\.0\.4: 535", lines) is not None,
      "the refused login is named with the client")
check("wrong" not in lines and "s3cret" not in lines, "no password in the lines")

# --- the open-relay table -------------------------------------------------
print("\nOpen-relay table: client 127.0.0.2, rules 127.0.0.1/::1 relay and 127.0.0.4 login")
print("%-12s %-5s %-5s %-40s %-40s %s" % ("client", "TLS", "AUTH", "STARTTLS / AUTH reply",
                                          "RCPT reply", "queued"))
before = len(received())
plain_auth = b"AUTH PLAIN AHNjYW5uZXIAczNjcmV0"  # scanner, s3cret
for source, tls, auth in [("127.0.0.2", False, False), ("127.0.0.2", False, True),
                          ("127.0.0.2", True, False), ("127.0.0.2", True, True),
                          ("127.0.0.4", False, True), ("127.0.0.4", False, False),
                          ("127.0.0.1", False, False)]:
    c = Raw(source)
    c.cmd(b"EHLO prober")
    steps = []
    if tls:
        steps.append(last_line(c.cmd(b"STARTTLS")))
    if auth:
        steps.append(last_line(c.cmd(plain_auth)))
    c.cmd(b"MAIL FROM:<spam@example.org>")
    rcpt = last_line(c.cmd(b"RCPT TO:<victim@example.net>"))
    data = c.cmd(b"DATA")
    queued = False
    if data.startswith(b"354"):
        queued = c.cmd(b"Subject: relay probe from %s\r\n\r\nx\r\n." % source.encode()).startswith(b"250")
    c.cmd(b"QUIT")
    c.close()
    print("%-12s %-5s %-5s %-40s %-40s %s" % (source, "yes" if tls else "no", "yes" if auth else "no",
                                              " / ".join(steps)[:40], rcpt[:40], queued))
    allowed = source == "127.0.0.1" or (source == "127.0.0.4" and auth)
    check(queued == allowed, "relay from %s tls=%s auth=%s %s" % (source, tls, auth,
                                                                 "taken" if allowed else "refused"))
    if not allowed:
        check(rcpt.startswith("550 5.7.1"), "5.7.1 at RCPT for %s" % source)
time.sleep(2)
check(all(b"relay probe from 127.0.0.2" not in m for m in received()),
      "nothing from 127.0.0.2 reached the smart host")
check(re.search(r"smtp: refused RCPT TO:<victim@example\.net> from 127\.0\.0\.2: 550 5\.7\.1", host.text())
      is not None, "the refusal is logged with the client address")

# --- the smuggling table --------------------------------------------------
print("\nSmuggling table: a second transaction hidden behind a bare line end")
print("%-6s %-10s %-52s %s" % ("via", "ending", "replies after the data", "messages at the smart host"))
endings = [("\\n.\\n", b"\n.\n"), ("\\r.\\r", b"\r.\r"), ("\\n.\\r\\n", b"\n.\r\n")]
for via in ["DATA", "BDAT"]:
    for name, end in endings:
        tag = ("%s %s" % (via, name)).encode()
        hidden = (b"MAIL FROM:<evil@example.org>\r\nRCPT TO:<victim@example.net>\r\nDATA\r\n"
                  b"Subject: smuggled " + tag + b"\r\n\r\nevil\r\n")
        body = b"Subject: real " + tag + b"\r\n\r\nhello" + end + hidden
        n0 = len(received())
        c = Raw()
        c.cmd(b"EHLO smuggler")
        c.cmd(b"MAIL FROM:<good@example.org>")
        c.cmd(b"RCPT TO:<friend@example.com>")
        replies = []
        if via == "DATA":
            c.cmd(b"DATA")
            c.send(body + b".\r\n")
        else:
            c.send(b"BDAT %d LAST\r\n" % len(body) + body)
        replies.append(last_line(c.reply()))
        replies.append(last_line(c.cmd(b"QUIT")))
        c.close()
        deadline = time.time() + 15
        while time.time() < deadline and len(received()) < n0 + 1:
            time.sleep(0.2)
        time.sleep(0.5)
        new = received()[n0:]
        print("%-6s %-10s %-52s %d: %s" % (via, name, " | ".join(r[:24] for r in replies), len(new),
                                            ", ".join(re.search(rb"X-Envelope-From: <([^>]*)>", m).group(1).decode()
                                                      for m in new)))
        check(replies[0].startswith("250 2.0.0 Ok: queued as") and replies[1].startswith("221"),
              "%s %s: one message, then QUIT" % (via, name))
        check(len(new) == 1 and b"Subject: smuggled" in new[0] and b"<good@example.org>" in new[0],
              "%s %s: the hidden transaction stayed text inside the one message" % (via, name))
check(all(b"X-Envelope-From: <evil@example.org>" not in m for m in received()),
      "no smuggled sender ever reached the smart host")

# --- bad input --------------------------------------------------------------
print("\nBad input table")
rows = []


def bad_case(name, steps, want):
    c = Raw()
    got = ""
    for st in steps:
        if isinstance(st, float):
            time.sleep(st)
            got = last_line(c.reply())
            continue
        got = last_line(c.cmd(st))
    c.close()
    rows.append((name, got))
    check(got.startswith(want), "%s: %s" % (name, got))


bad_case("over-long line", [b"EHLO a", b"NOOP " + b"x" * 6000], "500 5.5.2 Line too long")
bad_case("NUL in a command", [b"EHLO a", b"NO\0OP"], "500 5.5.2 NUL")
bad_case("NUL in the data", [b"EHLO a", b"MAIL FROM:<a@example.org>", b"RCPT TO:<b@example.com>",
                             b"DATA", b"a\0b\r\n."], "554 5.6.0")
bad_case("101st recipient", [b"EHLO a", b"MAIL FROM:<a@example.org>"]
         + [b"RCPT TO:<r%d@example.com>" % i for i in range(101)], "452 4.5.3")
bad_case("SIZE over the limit", [b"EHLO a", b"MAIL FROM:<a@example.org> SIZE=100000"], "552 5.3.4")
bad_case("data over the limit", [b"EHLO a", b"MAIL FROM:<a@example.org>", b"RCPT TO:<b@example.com>",
                                 b"DATA", (b"y" * 70 + b"\r\n") * 1000 + b"."], "552 5.3.4")
bad_case("too many bad commands", [b"EHLO a", b"X1", b"X2", b"X3", b"X4", b"X5"], "421 4.7.0")
t0 = time.time()
bad_case("slow client (IDLE_TIMEOUT 3)", [b"EHLO a", 0.0], "421 4.4.2")
check(2.5 < time.time() - t0 < 8, "the time-out came after about 3 s")
flood = [Raw() for _ in range(8)]
greetings = [last_line(f.greeting) for f in flood]
for f in flood:
    f.close()
rows.append(("8 connections from one address", "%d greeted, %d told %s" % (
    sum(g.startswith("220") for g in greetings), sum(g.startswith("421") for g in greetings),
    next((g for g in greetings if g.startswith("421")), "-"))))
check(sum(g.startswith("220") for g in greetings) == 5 and sum(g.startswith("421") for g in greetings) == 3,
      "MAX_CONN_PER_CLIENT 5: five greeted, three refused")
for name, got in rows:
    print("%-32s %s" % (name, got))
check(host.p.poll() is None, "the host still runs after the bad input")

# --- check says what the door would do ----------------------------------------
code, out = wine("check")
check("SMTP door: listens on 127.0.0.1:%d, [::1]:%d; messages up to 65536 bytes" % (PORT, PORT) in out
      and "SMTP door: rule 127.0.0.4 login plainauth: must log in" in out
      and "SMTP door: 1 account(s)" in out, "check describes the door: " + out[:600])

# --- the certificate forms: each is read up to the TLS server side, which
# Wine's Schannel lacks (so there STARTTLS is not offered, and check says why)
key, crt = os.path.join(BASE, "door.key"), os.path.join(BASE, "door.crt")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                "-days", "2", "-subj", "/CN=127.0.0.1"], capture_output=True, check=True)
with open(os.path.join(BASE, "door.pem"), "w") as f:
    f.write(open(crt).read() + open(key).read())
subprocess.run(["openssl", "pkcs12", "-export", "-out", os.path.join(BASE, "door.pfx"), "-inkey", key,
                "-in", crt, "-passout", "pass:pfxpass"], capture_output=True, check=True)
no_server_side = "this system's Schannel has no TLS server side"
for name, lines, want in [
        ("PEM file", "TLS_CERT : door.pem\n", no_server_side),
        ("PFX file", "TLS_CERT : door.pfx\nTLS_CERT_PASSWORD : pfxpass\n", no_server_side),
        ("PFX, wrong password", "TLS_CERT : door.pfx\nTLS_CERT_PASSWORD : nope\n", "is no PFX file this password opens"),
        ("PEM without key", "TLS_CERT : door.crt\n", "holds no unencrypted RSA private key"),
        ("store thumbprint", "TLS_CERT : store:" + "ab" * 20 + "\n", "no certificate with the thumbprint")]:
    with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
        f.write(INI % (sh_port, PORT, PORT, account) + lines)
    code, out = wine("check")
    said = re.search(r"SMTP door: STARTTLS.*", out)
    print("%-20s %s" % (name, said.group(0) if said else "-"))
    check(said is not None and want in said.group(0), "TLS_CERT as a %s: %s" % (name, want))
with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
    f.write(INI % (sh_port, PORT, PORT, account))

# --- a port in use ------------------------------------------------------------
code, out = wine("run", "--headless", "--for", "5")
check(code == 2 and ("the SMTP door cannot listen on 127.0.0.1:%d: the port is already in use" % PORT) in out,
      "a second host on the same port stops with why: %d %s" % (code, out[-300:]))
host.stop()

# --- crashes during DATA ------------------------------------------------------
print("\nCrash during DATA")


def crash_case(point, expect_queued, expect_reply):
    n0 = len(received())
    h = Host({"CORVANE_CRASH_AT": point} if point else None, name="crash-" + (point or "mid"))
    c = Raw()
    c.cmd(b"EHLO crasher")
    c.cmd(b"MAIL FROM:<crash@example.org>")
    c.cmd(b"RCPT TO:<c@example.com>")
    c.cmd(b"DATA")
    if point:
        r = c.cmd(b"Subject: crash " + point.encode() + b"\r\n\r\nbody\r\n.")
    else:
        c.send(b"Subject: crash mid\r\n\r\nhalf of it")
        time.sleep(1)
        h.stop()
        r = c.reply()
    c.close()
    h.p.wait(30)
    # the next start delivers what the queue holds; on a busy machine the
    # crashed process may still hold the queue for a moment, so a run that
    # found it taken is made again (a few times, no more)
    for _ in range(10):
        code, out = wine("run", "--headless", "--until-idle")
        time.sleep(0.5)
        new = received()[n0:]
        if new or not expect_queued:
            break
        time.sleep(1)
    label = point or "killed mid-DATA"
    print("%-16s client got %-40s queued and delivered: %d" % (label, repr(last_line(r))[:40], len(new)))
    check(len(new) == (1 if expect_queued else 0), "%s: %d message(s) after the restart" % (label, len(new)))
    check(last_line(r).startswith(expect_reply), "%s: the client saw %r" % (label, last_line(r)))
    if new:
        check(new[0].endswith(b"\r\nbody\r\n"), "%s: the message is whole" % label)


crash_case(None, False, "")
crash_case("submit-torn", False, "")
crash_case("submit-flushed", True, "")  # no 250: the client's retry may make it twice
crash_case("smtp-replied", True, "250 2.0.0")

smarthost.send_signal(signal.SIGTERM)
smarthost.wait(10)
print("\n%d check(s) failed" % len(failures))
sys.exit(1 if failures else 0)
