#!/usr/bin/env python3
"""dotnet_e2e.py SRC BIN DIR - a .NET application's mail through both doors,
end to end to a loopback smart host (tests/fixtures/smtp_server.py, stopped by PID):
Mono's System.Net.Mail.SmtpClient with SpecifiedPickupDirectory writes into
the base's pickup folder (beside it a file in the .NET Framework form,
envelope lines and doubled dots), taken by a run until idle; then, while a
run --for serves the doors, the same client sends over SMTP into the SMTP
door and drops one more file into the watched folder.  Prints what the
smart host received; exits non-zero on a failed check."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, start_smarthost  # noqa: E402

SRC, BIN, DIR = sys.argv[1], sys.argv[2], sys.argv[3]
EXE = os.path.join(BIN, "corvane.exe")

for tool in ("mcs", "mono"):
    if not shutil.which(tool):
        print("FAIL: %s is missing (Debian's mono-devel)" % tool)
        sys.exit(1)

shutil.rmtree(DIR, ignore_errors=True)
BASE = os.path.join(DIR, "base")
PICKUP = os.path.join(BASE, "pickup")
RECEIVED = os.path.join(DIR, "received")
os.makedirs(PICKUP)
os.makedirs(RECEIVED)
client = os.path.join(DIR, "dotnet_client.exe")
subprocess.run(["mcs", "-nowarn:618", "-out:" + client, os.path.join(SRC, "tests/intake/dotnet_client.cs")],
               check=True, capture_output=True)
s = socket.socket()
s.bind(("127.0.0.1", 0))
PORT = s.getsockname()[1]
s.close()

FRAMEWORK = (b"X-Sender: ann@example.org\r\nX-Receiver: bob@example.com\r\n"
             b"X-Receiver: dora@example.com\r\nMIME-Version: 1.0\r\n"
             b"From: \"Ann Example\" <ann@example.org>\r\nTo: \"Bob\" <bob@example.com>\r\n"
             b"Date: 2 Jan 2027 04:00:00 +0000\r\nSubject: framework pickup\r\n"
             b"Content-Type: text/plain; charset=us-ascii\r\n"
             b"Content-Transfer-Encoding: quoted-printable\r\n\r\n"
             b"Invoice run finished.\r\n..\r\n...two dots\r\n..one dot\r\nend.\r\n")
DOTS = b"Invoice run finished.\r\n.\r\n..two dots\r\n.one dot\r\nend.\r\n"


def received():
    got = {}
    for n in sorted(os.listdir(RECEIVED)):
        data = open(os.path.join(RECEIVED, n), "rb").read()
        m = re.search(rb"\r\nSubject: (.*?)\r\n", data)
        got[m.group(1) if m else n.encode()] = data
    return got


def parts(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def envelope(lines):
    return [l for l in lines if l.startswith(b"X-Envelope-")]


smarthost, sh_port = start_smarthost(DIR)
try:
    with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n"
                "Server_Port : %d\nPoll : 300\n\n[INTAKE]\nLISTEN : 127.0.0.1:%d\n" % (sh_port, PORT))

    # --- pickup folder, taken by a run until idle ---------------------------
    subprocess.run(["mono", client, "pickup", PICKUP, "dotnet pickup"], check=True)
    written = [n for n in os.listdir(PICKUP) if n.endswith(".eml")]
    check(len(written) == 1, "the client wrote one .eml file: %r" % written)
    mono_file = open(os.path.join(PICKUP, written[0]), "rb").read() if written else b""
    open(os.path.join(PICKUP, "framework.eml"), "wb").write(FRAMEWORK)
    # Wine keeps no Event Log but traces each ReportEvent call.
    env = dict(os.environ, WINEDEBUG="trace+eventlog")
    p = subprocess.run(["wine", EXE, "--base", BASE, "run", "--headless", "--until-idle"],
                       capture_output=True, timeout=240, env=env)
    out = p.stdout.decode("latin-1")
    trace = p.stderr.decode("latin-1")
    print(out)
    check(len(re.findall(r"ReportEventA \([0-9A-F]+,0x0004,0x0000,0x400003fc,", trace)) == 2 and
          'ReportEventW L"framework.eml"' in trace,
          "each accepted file's event (1020, information) naming the file is reported once")
    check(p.returncode == 0, "headless run exit code %d" % p.returncode)
    check(re.search(r"pickup: accepted %s from <ann@example.org> to <bob@example.com>, "
                    r"<carl@example.com> \(\d+ bytes\) as job \w+" % re.escape(written[0] if written else "?"),
                    out) is not None, "the console names the Mono file once")
    check(out.count("pickup: accepted framework.eml ") == 1, "the console names the framework file once")
    check(os.listdir(PICKUP) == [], "the pickup folder is empty: %r" % os.listdir(PICKUP))

    got = received()
    lines, body = parts(got.get(b"dotnet pickup", b""))
    # Mono writes no envelope and leaves Bcc recipients out of the file:
    # the recipients are those of To and Cc.
    check(envelope(lines) == [b"X-Envelope-From: <ann@example.org>", b"X-Envelope-To: <bob@example.com>",
                              b"X-Envelope-To: <carl@example.com>"], "Mono file's envelope: %r" % envelope(lines))
    check(any(l.startswith(b"Received: from Spooler by example.org") for l in lines), "the relay's Received")
    check(any(re.match(rb"Message-ID: <[\d.]+pickup@example\.org>$", l) for l in lines),
          "Message-ID added (Mono writes none)")
    check(any(l.startswith(b"Received: by example.org (Corvane v") and l.endswith(b"with local (pickup folder);")
              for l in lines), "the door's Received names the pickup folder")
    check(sum(l.startswith(b"Date: ") for l in lines) == 1, "Mono's Date kept, none added")
    check(not any(l.lower().startswith((b"bcc:", b"x-sender:", b"x-receiver:")) for l in lines),
          "no Bcc or envelope lines in the message")
    check(body == mono_file.partition(b"\r\n\r\n")[2], "Mono's body arrives as written (its dots kept)")
    lines, body = parts(got.get(b"framework pickup", b""))
    check(envelope(lines) == [b"X-Envelope-From: <ann@example.org>", b"X-Envelope-To: <bob@example.com>",
                              b"X-Envelope-To: <dora@example.com>"], "framework envelope: %r" % envelope(lines))
    check(body == DOTS, "framework body with its dots undoubled: %r" % body)
    check(not any(l.startswith((b"X-Sender:", b"X-Receiver:")) for l in lines), "envelope lines removed")

    # --- SMTP door and the watched folder, while a run serves them ----------
    log = os.path.join(DIR, "host.log")
    host = subprocess.Popen(["wine", EXE, "--base", BASE, "run", "--headless", "--for", "120"],
                            stdout=open(log, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if "smtp: listening" in open(log, encoding="latin-1").read() or host.poll() is not None:
                break
            time.sleep(0.1)
        subprocess.run(["mono", client, "smtp", "127.0.0.1", str(PORT), "dotnet smtp"], check=True, timeout=60)
        subprocess.run(["mono", client, "pickup", PICKUP, "dotnet pickup live"], check=True)
        for _ in range(300):
            got = received()
            if b"dotnet smtp" in got and b"dotnet pickup live" in got:
                break
            time.sleep(0.1)
    finally:
        host.send_signal(signal.SIGKILL)
        host.wait(30)
    text = open(log, encoding="latin-1").read()
    print(text)
    check(b"dotnet pickup live" in got, "the watcher took a file dropped while the host runs")
    lines, body = parts(got.get(b"dotnet smtp", b""))
    # Over SMTP the client names every recipient, Bcc included.
    check(envelope(lines) == [b"X-Envelope-From: <ann@example.org>", b"X-Envelope-To: <bob@example.com>",
                              b"X-Envelope-To: <carl@example.com>", b"X-Envelope-To: <dora@example.com>"],
          "SMTP envelope: %r" % envelope(lines))
    check(any(l.startswith(b"Received: from ") and b"127.0.0.1" in l for l in lines) or
          b"[127.0.0.1]" in b"\r\n".join(lines), "the door's Received names the client")
    check(not any(l.lower().startswith(b"bcc:") for l in lines), "no Bcc header over SMTP either")
    check(DOTS in body, "SMTP body with its dots as written")
    check(text.count("smtp: accepted from 127.0.0.1") == 1, "the console names the SMTP message once")
finally:
    smarthost.send_signal(signal.SIGTERM)
    smarthost.wait(10)

for name, data in sorted(received().items()):
    print("---- received by the smart host: %s\n%s" % (name.decode("latin-1"), data.decode("latin-1")))
if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("both doors end to end: all checks passed")
