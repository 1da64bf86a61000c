#!/usr/bin/env python3
"""check_cases.py BIN SERVERS DIR - `corvane.exe check` against the test
servers of tests/auth/servers (started by that fixture in SERVERS): in the
clear, STARTTLS with the test CA, TLS from the start, a certificate nobody
trusts, a wrong password, a refused setting, a port where nothing listens.
Each case checks the exit code, the lines, and that no mail was sent."""
import os
import re
import shutil
import subprocess
import sys

BIN, SERVERS, DIR = (os.path.abspath(a) for a in sys.argv[1:4])
EXE = os.path.join(BIN, "corvane.exe")
tls, clear, _swap, direct = open(os.path.join(SERVERS, "smtp.ports")).read().split()


def winpath(p):
    return subprocess.run(["winepath", "-w", p], capture_output=True, text=True).stdout.strip()


CA = "CAFILE : %s\n" % winpath(os.path.join(SERVERS, "ca.crt"))
LOGIN = "SMTP_Username : cvuser\nSMTP_Password : cv-secret-1\n"
FP = r"SHA-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}"

# name, [GENERAL] lines, [CorvaneC] lines, exit code, lines that must be
# there (in this order), whether the password may have been sent
CASES = [
    ("in the clear", "", "Server_Port : %s\n%s" % (clear, LOGIN), 0,
     [r"^Settings: smart host 127\.0\.0\.1 port \d+, no TLS, login as cvuser$",
      r"^Connect: 127\.0\.0\.1 port \d+: connected to 127\.0\.0\.1",
      r"^Greeting: 220 cvtest\.invalid", r"^EHLO: cvtest\.invalid; offers .*AUTH LOGIN",
      r"^Login: accepted with LOGIN as cvuser$", r"^QUIT: 221",
      r"^Result: a relay through 127\.0\.0\.1 would work$"], True),
    ("STARTTLS with the test CA", CA, "Server_Port : %s\nSMTP_ConnFlags : 4\n%s" % (tls, LOGIN), 0,
     [r"^EHLO: cvtest\.invalid; offers .*STARTTLS", r"^TLS: TLS 1\.[23] after STARTTLS$",
      r"^Certificate: CN=127\.0\.0\.1, issued by CN=\"?cv test CA\"?, valid until \d{4}-\d\d-\d\d",
      r"^Fingerprint: %s; verified against CAFILE, name matches$" % FP,
      r"^EHLO: again under TLS; offers .*AUTH CRAM-MD5", r"^Login: accepted with CRAM-MD5",
      r"^QUIT: 221", r"would work$"], True),
    ("TLS from the start with the test CA", CA,
     "Server_Port : %s\nSMTP_ConnFlags : 8\n%s" % (direct, LOGIN), 0,
     [r"^TLS: TLS 1\.[23] from the start$", r"^Fingerprint: %s; verified" % FP,
      r"^Greeting: 220", r"^Login: accepted", r"would work$"], True),
    ("a certificate nobody here trusts", "",
     "Server_Port : %s\nSMTP_ConnFlags : 4\n%s" % (tls, LOGIN), 1,
     [r"^TLS: the STARTTLS handshake failed$", r"^Certificate: CN=127\.0\.0\.1",
      r"^Fingerprint: %s; certificate not issued by a trusted authority$" % FP,
      r"^Result: a relay through 127\.0\.0\.1 would not work$"], False),
    ("a wrong password", "",
     "Server_Port : %s\nSMTP_Username : cvuser\nSMTP_Password : wrong\n" % clear, 1,
     [r"^Login: refused with LOGIN as cvuser: .*535", r"^QUIT: 221", r"would not work$"], True),
    ("a refused setting", "", "Server_Port : 98237\n%s" % LOGIN, 2,
     [r"Warning: Server_Port in CORVANE\.INI is refused",
      r"^Settings: refused: SERVER_PORT"], False),
    ("nothing listens", "", "Server_Port : 1\n", 1,
     [r"^Connect: 127\.0\.0\.1 port 1: the connection was refused", r"would not work$"], False),
]


def count_lines(name):
    path = os.path.join(SERVERS, name)
    return len(open(path).read().splitlines()) if os.path.exists(path) else 0


failures = 0
for n, (name, general, module, code, want, password_sent) in enumerate(CASES):
    base = os.path.join(DIR, "check%d" % n)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    with open(os.path.join(base, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n%s\n[CorvaneC]\nHost : 127.0.0.1\n%s"
                % (general, module))
    mail, logins = count_lines("smtp.log"), count_lines("auth.log")
    p = subprocess.run(["wine", EXE, "--base", winpath(base), "check"], capture_output=True,
                       timeout=120)
    out = (p.stdout + p.stderr).decode("latin-1").replace("\r\n", "\n")
    lines = out.splitlines()
    problems = []
    if p.returncode != code:
        problems.append("exit code %d, expected %d" % (p.returncode, code))
    at = 0
    for w in want:
        while at < len(lines) and not re.search(w, lines[at]):
            at += 1
        if at == len(lines):
            problems.append("no line %r (in this order)" % w)
            at = 0
    # one line per step: no line is told again, whole or cut
    said = [l.strip() for l in p.stdout.decode("latin-1").splitlines() if len(l.strip()) >= 20]
    for i, a in enumerate(said):
        if any(j != i and a in b for j, b in enumerate(said)):
            problems.append("told twice: %r" % a)
    if count_lines("smtp.log") != mail:
        problems.append("a message was sent")
    if not password_sent and count_lines("auth.log") != logins:
        problems.append("the password was sent")
    print("%-40s %s" % (name, "ok" if not problems else "FAILED"))
    for pr in problems:
        print("    " + pr)
    if problems:
        failures += 1
        print("    output:\n" + "\n".join("      " + l for l in lines))
print("%d of %d case(s) failed" % (failures, len(CASES)))
sys.exit(1 if failures else 0)
