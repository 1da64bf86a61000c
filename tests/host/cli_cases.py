#!/usr/bin/env python3
"""cli_cases.py BIN DIR - corvane.exe's exit codes and what it says, as a
table: each case makes a base directory in DIR with its CORVANE.INI, queues
its messages, points the module at the tests' SMTP server on loopback
(tests/fixtures/smtp_server.py) in the case's mode and runs one command
under Wine.  Exits non-zero when a
case's exit code, output or server record is not what it should be."""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import start_smarthost  # noqa: E402

BIN, DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
EXE = os.path.join(BIN, "corvane.exe")
MESSAGE = b"Subject: cli case\r\nFrom: a@example.org\r\n\r\nbody\r\n"
TIMED = r"(?m)^\d\d:\d\d:\d\d "


# The server's options per mode: accept takes every message; no-auth offers
# AUTH PLAIN LOGIN and refuses every login; etrn offers ETRN and refuses one
# domain; silent takes the connection and never says a word.
MODES = {"accept": [], "no-auth": ["--refuse-auth"], "silent": ["--silent"],
         "etrn": ["--etrn", "bad.example", "459 4.7.1 not queuing for that domain"]}


class Server:
    """The SMTP server of one case: its port, and what it counted."""

    def __init__(self, folder, mode):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.log = os.path.join(folder, "log.jsonl")
        self.proc, self.port = start_smarthost(folder, "--log", self.log, *MODES[mode])

    def count(self, event):
        with open(self.log) as f:
            return sum(1 for line in f if json.loads(line)["event"] == event)

    @property
    def connections(self):
        return self.count("connect")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def auth_once(server, out, base):
    return server.count("auth") == 1, "AUTH sent %d time(s)" % server.count("auth")


def session_log_in_base(server, out, base):
    logs = os.path.join(base, "logs")
    names = os.listdir(logs) if os.path.isdir(logs) else []
    stray = [n for n in os.listdir(os.path.join(DIR, "cwd")) if n.upper().startswith("CV")]
    return bool(names) and not stray, "in base/logs: %r, in the current folder: %r" % (names, stray)


def refused_logged(key):
    def check(server, out, base):
        log = os.path.join(base, "general.log")
        text = open(log, encoding="latin-1").read() if os.path.exists(log) else ""
        ok = re.search(r"W .*%s in CORVANE.INI is refused" % key, text) is not None
        return ok and server.connections == 0, "log %r, %d connection(s)" % (text, server.connections)
    return check


def no_connection(server, out, base):
    return server.connections == 0, "%d connection(s)" % server.connections


def lines_once(server, out, base):
    servicing = re.findall(TIMED + r".*Servicing job \w+\.\.\. OK\.$", out)
    unknown = re.findall(TIMED + r"Warning: unknown keyword 'Colour' in CORVANE\.INI\.$", out)
    return len(servicing) == 1 and len(unknown) == 1, "servicing %r, unknown %r" % (servicing, unknown)


# name, server mode, [CorvaneC] lines, [GENERAL] lines, jobs, ETRN.DAT, args,
# extra environment, exit code, patterns the output must hold, patterns it
# must not hold, a check of the server or base
CASES = [
    ("headless run prints the module's lines once, with the time", "accept",
     "Colour : blue\n", "", 1, None, ["run", "--headless", "--until-idle"], {}, 0,
     [TIMED + r"Corvane Transport System"], [], lines_once),
    ("--quiet keeps the module's lines back", "accept", "Colour : blue\n", "", 1, None,
     ["run", "--headless", "--until-idle", "--quiet"], {}, 0,
     [r"1 job\(s\) delivered"], [r"Warning: unknown keyword", r"Servicing job"], None),
    # the session's ending, not a job's: all 3 stay due, none is charged
    ("a refused login ends the run after one walk", "no-auth",
     "SMTP_Username : user\nSMTP_Password : wrong\n", "", 3, None,
     ["run", "--headless", "--until-idle"], {}, 1,
     [r"kept \(the session's fault, not the job's\)",
      r"walk 1 done: 3 job\(s\) left, 3 due, 0 waiting for a retry",
      r"walk 1 ended for the session, not for a job \(AUTH LOGIN refused .*535.*\); the 3 job\(s\) "
      r"still due wait for the next run"],
     [r"walk 2 done", r" failed\."], auth_once),
    ("etrn: a domain refused with 459 is named", "etrn", "", "", 0,
     "127.0.0.1:{port}\n good.example\n bad.example\n", ["etrn"], {}, 1,
     [r"ETRN bad\.example at 127\.0\.0\.1: 459", r"1 ETRN request\(s\) failed"], [r"^done"], None),
    ("etrn: a server that does not listen is named", "etrn", "", "", 0,
     "127.0.0.1:{closed}\n a.example\n", ["etrn"], {}, 1,
     [r"ETRN server 127\.0\.0\.1 port \d+: cannot connect", r"ETRN a\.example: not requested"],
     [r"^done"], None),
    ("etrn: every domain released", "etrn", "", "", 0, "127.0.0.1:{port}\n good.example\n",
     ["etrn"], {}, 0, [r"ETRN good\.example at 127\.0\.0\.1: 250", r"(?m)^done$"], [], None),
    ("run --for with no walk ended exits 1", "silent", "Timeout : 30\n", "", 1, None,
     ["run", "--headless", "--for", "2"], {}, 1, [r"no walk ran in 2 s"], [], None),
    ("a stalled walk is called one", "silent", "Timeout : 60\n", "", 1, None,
     ["run", "--headless", "--until-idle"], {"CORVANE_STALL_SECONDS": "3"}, 1,
     [r"walk 1 has stalled: nothing moved for 3 s"], [r"did not begin"], None),
    ("a malformed PIN is a settings error", "accept", "", "PIN : 12:34\n", 1, None,
     ["run", "--headless", "--until-idle"], {}, 2, [r"PIN in \[GENERAL\] is not a SHA-256"], [],
     no_connection),
    ("SESSION_LOGGING is a folder of the base directory", "accept",
     "Session_Logging : logs\nSession_LogMode : 1\n", "", 1, None,
     ["run", "--headless", "--until-idle"], {}, 0, [r"1 job\(s\) delivered"], [],
     session_log_in_base),
]

# Settings a load refuses: the module warns, logs, and relays nothing.
for key, value in [("Server_Port", "98237"), ("Server_Port", "0"), ("Server_Port", "-1"),
                   ("Server_Port", "abc"), ("Host", "127.0.0.1\rRSET"), ("POP3_Port", "70000")]:
    CASES.append(("%s %r is refused" % (key, value), "accept",
                  "LOGFILE : general.log\n%s : %s\n" % (key, value), "", 1, None,
                  ["run", "--headless", "--until-idle"], {}, 2,
                  [TIMED + r"Warning: %s in CORVANE.INI is refused" % key,
                   r"relays nothing while a setting of CORVANE.INI is refused"], [],
                  refused_logged(key)))


def run_case(n, case):
    (name, mode, module, general, jobs, etrn, args, env, code, want, unwanted, check) = case
    server = Server(os.path.join(DIR, "server%02d" % n), mode)
    base = os.path.join(DIR, "case%02d" % n)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(os.path.join(base, "logs"))
    os.makedirs(os.path.join(DIR, "cwd"), exist_ok=True)
    module_lines = module.replace("{port}", str(server.port))
    # The scripted Host line of a case wins: it comes last.
    host_line = "" if module_lines.startswith("Host") or "\nHost" in module_lines else \
        "Host : 127.0.0.1\n"
    with open(os.path.join(base, "CORVANE.INI"), "w", newline="") as f:
        f.write("[GENERAL]\nMYNAME : example.org\nRETRY : 10m\n%s\n[CorvaneC]\n%s"
                "Server_Port : %d\nPoll : 300\n%s" % (general, host_line, server.port,
                                                       module_lines))
    if etrn:
        with open(os.path.join(base, "ETRN.DAT"), "w") as f:
            f.write(etrn.replace("{port}", str(server.port)).replace("{closed}", str(free_port())))
    win_base = subprocess.run(["winepath", "-w", base], capture_output=True,
                              text=True).stdout.strip()

    def host(*a, stdin=None):
        p = subprocess.run(["wine", EXE, "--base", win_base] + list(a), input=stdin,
                           capture_output=True, timeout=120, cwd=os.path.join(DIR, "cwd"),
                           env=dict(os.environ, **env))
        text = p.stdout.decode("latin-1") + p.stderr.decode("latin-1")
        return p.returncode, text.replace("\r\n", "\n")

    problems = []
    if "PIN" in general:
        # the queue is not reachable with a bad [GENERAL]: queue with a good one first
        good = open(os.path.join(base, "CORVANE.INI")).read().replace(general, "")
        with open(os.path.join(base, "CORVANE.INI"), "w") as f:
            f.write(good)
    for j in range(jobs):
        c, out = host("submit", "--from", "a@example.org", "--to", "r%d@example.com" % j,
                      stdin=MESSAGE)
        if c != 0:
            problems.append("submit exit %d: %s" % (c, out))
    if "PIN" in general:
        with open(os.path.join(base, "CORVANE.INI"), "w") as f:
            f.write(good.replace("[GENERAL]\n", "[GENERAL]\n" + general))
    got, out = host(*args)
    if got != code:
        problems.append("exit code %d, expected %d" % (got, code))
    for w in want:
        if not re.search(w, out, re.M):
            problems.append("output lacks %r" % w)
    for u in unwanted:
        if re.search(u, out, re.M):
            problems.append("output holds %r" % u)
    if check:
        ok, what = check(server, out, base)
        if not ok:
            problems.append(what)
    server.close()
    print("%-60s %s" % (name[:60], "ok" if not problems else "FAILED"))
    for p in problems:
        print("    " + p)
    if problems:
        print("    output:\n" + "\n".join("      " + l for l in out.splitlines()))
    return not problems


os.makedirs(DIR, exist_ok=True)
results = [run_case(n, c) for n, c in enumerate(CASES)]
print("%d of %d case(s) failed" % (results.count(False), len(results)))
sys.exit(0 if all(results) else 1)
