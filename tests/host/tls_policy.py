#!/usr/bin/env python3
"""tls_policy.py BIN DIR - the TLS policy of [GENERAL] reaches the TCP
library: a smart host speaking TLS from the start with a certificate of a
private test CA (tls-smarthost-start.sh DIR) is refused under the default
policy and with a wrong PIN, and reached with CAFILE, with the right PIN and
with NOVERIFY.  A refused connection leaves the job queued."""
import os
import re
import shutil
import subprocess
import sys

BIN, DIR = sys.argv[1], sys.argv[2]
EXE = os.path.join(BIN, "corvane.exe")
port = int(open(os.path.join(DIR, "smarthost.port")).read().split()[0])
pin = open(os.path.join(DIR, "server.sha256")).read().strip()
wrong = pin[:-1] + ("0" if pin[-1] != "0" else "1")
failures = 0

cases = [
    ("default store", "", False),
    ("CAFILE", "CAFILE : %s\n" % os.path.join(DIR, "ca.pem"), True),
    ("PIN", "PIN : %s\n" % pin, True),
    ("wrong PIN", "PIN : %s\n" % wrong, False),
    ("NOVERIFY", "NOVERIFY : 1\n", True),
]
for n, (name, general, delivered) in enumerate(cases):
    base = os.path.join(DIR, "base%d" % n)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    with open(os.path.join(base, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n%s\n[CorvaneC]\nHost : 127.0.0.1\n"
                "Server_Port : %d\nSMTP_ConnFlags : 8\nPoll : 300\n" % (general, port))

    def host(*args, stdin=None):
        p = subprocess.run(["wine", EXE, "--base", base] + list(args), input=stdin,
                           capture_output=True, timeout=240)
        return p.returncode, p.stdout.decode("latin-1") + p.stderr.decode("latin-1")

    code, out = host("submit", "--from", "tls@example.org", "--to", "t%d@example.com" % n,
                     stdin=b"Subject: tls %s\r\n\r\nover TLS\r\n" % name.encode())
    ok = code == 0
    code, out = host("run", "--headless", "--until-idle")
    ok = ok and (code == 0) == delivered
    got = any(("tls %s" % name).encode() in open(os.path.join(DIR, "received", f), "rb").read()
              for f in os.listdir(os.path.join(DIR, "received")) if f.endswith(".eml"))
    ok = ok and got == delivered
    if not delivered:
        _, q = host("queue")
        ok = ok and re.search(r"pending\s+t%d@example.com" % n, q) is not None
    print("%-14s %s (exit %d)" % (name, "ok" if ok else "FAILED", code))
    if not ok:
        print(out)
        failures += 1
sys.exit(1 if failures else 0)
