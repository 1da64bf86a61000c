#!/usr/bin/env python3
"""pickup_dotnet.py SRC BIN DIR - a .NET application's mail through the
pickup door, end to end: Mono's System.Net.Mail.SmtpClient with
SpecifiedPickupDirectory writes into the base's pickup folder (a file in
the .NET Framework form, envelope lines and doubled dots, beside it),
corvane.exe takes both into the queue and relays them to a loopback smart
host (demo/smarthost.py, started and stopped here by PID).  Prints what the
smart host received; exits non-zero on any difference."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SRC, BIN, DIR = sys.argv[1], sys.argv[2], sys.argv[3]
EXE = os.path.join(BIN, "corvane.exe")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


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

portfile = os.path.join(DIR, "smarthost.port")
server = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "demo/smarthost.py"), RECEIVED, portfile],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
try:
    for _ in range(100):
        if os.path.exists(portfile) and os.path.getsize(portfile) > 0:
            break
        time.sleep(0.1)
    port = int(open(portfile).read().split()[0])
    with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n"
                "Server_Port : %d\nPoll : 300\n" % port)

    subprocess.run(["mono", client, "pickup", PICKUP, "dotnet pickup"], check=True)
    written = [n for n in os.listdir(PICKUP) if n.endswith(".eml")]
    check(len(written) == 1, "the client wrote one .eml file: %r" % written)
    mono_file = open(os.path.join(PICKUP, written[0]), "rb").read() if written else b""
    # What .NET Framework writes: the envelope first (Bcc recipients only
    # there), every line that begins with a dot doubled.
    framework = (b"X-Sender: ann@example.org\r\nX-Receiver: bob@example.com\r\n"
                 b"X-Receiver: dora@example.com\r\nMIME-Version: 1.0\r\n"
                 b"From: \"Ann Example\" <ann@example.org>\r\nTo: \"Bob\" <bob@example.com>\r\n"
                 b"Date: 2 Jan 2027 04:00:00 +0000\r\nSubject: framework pickup\r\n"
                 b"Content-Type: text/plain; charset=us-ascii\r\n"
                 b"Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                 b"Invoice run finished.\r\n..\r\n...two dots\r\n..one dot\r\nend.\r\n")
    open(os.path.join(PICKUP, "framework.eml"), "wb").write(framework)

    p = subprocess.run(["wine", EXE, "--base", BASE, "run", "--headless", "--until-idle"],
                       capture_output=True, timeout=240)
    out = p.stdout.decode("latin-1") + p.stderr.decode("latin-1")
    print(out)
    check(p.returncode == 0, "headless run exit code %d" % p.returncode)
    check(re.search(r"pickup: accepted %s from <ann@example.org> to <bob@example.com>, "
                    r"<carl@example.com> \(\d+ bytes\) as job \w+" % re.escape(written[0] if written else "?"), out),
          "the console names the Mono file once")
    check(out.count("pickup: accepted framework.eml ") == 1, "the console names the framework file once")
    check(os.listdir(PICKUP) == [], "the pickup folder is empty: %r" % os.listdir(PICKUP))

    got = {}
    for n in sorted(os.listdir(RECEIVED)):
        data = open(os.path.join(RECEIVED, n), "rb").read()
        m = re.search(rb"\r\nSubject: (.*?)\r\n", data)
        got[m.group(1) if m else n.encode()] = data
        print("---- received by the smart host: %s\n%s" % (n, data.decode("latin-1")))

    mono = got.get(b"dotnet pickup", b"")
    head, _, body = mono.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    # Mono writes no envelope and leaves Bcc recipients out of the file:
    # the recipients are those of To and Cc.
    check(lines[:3] == [b"X-Envelope-From: <ann@example.org>", b"X-Envelope-To: <bob@example.com>",
                        b"X-Envelope-To: <carl@example.com>"], "Mono message envelope: %r" % lines[:3])
    check(any(l.startswith(b"Received: from Spooler by example.org") for l in lines), "Received added")
    check(re.search(rb"\r\nMessage-ID: <[\d.]+pickup@example\.org>\r\n", head + b"\r\n") is not None,
          "Message-ID added (Mono writes none)")
    check(sum(l.startswith(b"Date: ") for l in lines) == 1, "Mono's Date kept, none added")
    check(not any(l.lower().startswith((b"bcc:", b"x-sender:", b"x-receiver:")) for l in lines),
          "no Bcc or envelope lines in the message")
    check(body == mono_file.partition(b"\r\n\r\n")[2], "Mono body arrives as written (its dots kept)")

    fw = got.get(b"framework pickup", b"")
    head, _, body = fw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    check(lines[:3] == [b"X-Envelope-From: <ann@example.org>", b"X-Envelope-To: <bob@example.com>",
                        b"X-Envelope-To: <dora@example.com>"], "framework envelope: %r" % lines[:3])
    check(body == b"Invoice run finished.\r\n.\r\n..two dots\r\n.one dot\r\nend.\r\n",
          "framework body with its dots undoubled: %r" % body)
    check(not any(l.startswith((b"X-Sender:", b"X-Receiver:")) for l in lines), "envelope lines removed")
finally:
    os.killpg(server.pid, signal.SIGTERM)
    server.wait(timeout=10)

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("pickup door end to end: all checks passed")
