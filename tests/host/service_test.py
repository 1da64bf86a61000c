#!/usr/bin/env python3
"""service_test.py BIN DIR - corvane.exe as a Windows service under Wine's
service manager: install (registry keys of the service and the event
source), start, a queued job relayed to a loopback smart host, a second
service on the same base refused, a stop while the smart host is slow to
take a message (the job finishes, the next one stays queued untouched),
remove; the event of a delivery report as Wine traces it; a smart host
that cannot be reached, logged as an error, and logged once when the
module keeps the general log itself; settings the module refuses; an SMTP door whose port is taken.  Starts
its own smart host (tests/fixtures/smtp_server.py) and stops it by PID.  Exits non-zero on any failure."""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, reg_values, start_smarthost, wine  # noqa: E402

BIN, DIR = sys.argv[1], sys.argv[2]
EXE = os.path.join(BIN, "corvane.exe")
NAME, SECOND = "CorvaneSvcTest", "CorvaneSvcTest2"
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\" + NAME
OTHER = "CorvaneSvcTestOther"
OTHER_SOURCE = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\" + OTHER
SLOW = 4.0


def host(*args):
    return wine(EXE, "--base", BASE_W, *args)


def state(name):
    code, out = wine("sc", "query", name)
    m = re.search(r"STATE\s*:\s*(\d+)", out)
    e = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
    return (int(m.group(1)) if m else None), (int(e.group(1)) if e else None)


def wait_state(name, want, seconds):
    end = time.time() + seconds
    while time.time() < end:
        s, e = state(name)
        if s == want:
            return True, e
        time.sleep(0.25)
    return False, None


def received():
    rdir = os.path.join(DIR, "received")
    return [open(os.path.join(rdir, n), "rb").read() for n in sorted(os.listdir(rdir))
            if n.endswith(".eml")]


def submit(sender, subject):
    path = os.path.join(DIR, subject + ".txt")
    with open(path, "wb") as f:
        f.write(b"Subject: " + subject.encode() + b"\r\nFrom: " + sender.encode() +
                b"\r\n\r\nbody of " + subject.encode() + b"\r\n")
    code, out = host("submit", "--from", sender, "--to", "rcpt@example.com", path)
    check(code == 0, "submit %s: %s" % (subject, out.strip()))


def log_text():
    try:
        return open(os.path.join(BASE, "CORVANE.LOG"), encoding="latin-1").read()
    except OSError:
        return ""


subprocess.run(["rm", "-rf", DIR])
os.makedirs(os.path.join(DIR, "received"))
BASE = os.path.join(DIR, "base")
os.makedirs(BASE)
server, port = start_smarthost(DIR, "--slow-data", str(SLOW), "--reject-rcpt",
                               "nobody@example.net")
try:
    with open(os.path.join(BASE, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n\n"
                "[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %d\nPoll : 5\nColour : blue\n" % port)
    BASE_W = wine("winepath", "-w", BASE)[1].strip()
    host("service", "remove", "--name", NAME)  # a run killed earlier
    host("service", "remove", "--name", SECOND)

    # Not from a console: 'service run' belongs to the service manager.
    code, out = host("service", "run")
    check(code == 2 and "service manager" in out, "service run outside the manager refused")

    # Install: the manager's keys and the event source's.
    submit("first@example.org", "svc-first")
    code, out = host("service", "install", "--name", NAME)
    print(out)
    check(code == 0, "install exit code %d" % code)
    key = "HKLM\\System\\CurrentControlSet\\Services\\" + NAME
    v = reg_values(key) or {}
    check(v.get("Start") == "0x2", "automatic start: %s" % v.get("Start"))
    check(v.get("DelayedAutostart") == "0x1", "delayed start: %s" % v.get("DelayedAutostart"))
    check("--base \"%s\" service run --name %s" % (BASE_W, NAME) in v.get("ImagePath", ""),
          "command line: %s" % v.get("ImagePath"))
    check("smart host" in v.get("Description", ""), "description: %s" % v.get("Description"))
    v = reg_values(SOURCE_KEY) or {}
    check(v.get("EventMessageFile", "").lower().endswith("corvane.exe"),
          "event source message file: %s" % v.get("EventMessageFile"))
    code, out = host("service", "install", "--name", NAME)
    check(code == 2 and "exists already" in out, "a second install of the same name refused")

    # A mistyped name never takes another program's service or source away.
    wine("sc", "create", OTHER, "binPath=", "C:\\windows\\system32\\notepad.exe")
    wine("reg", "add", OTHER_SOURCE, "/v", "EventMessageFile", "/d", "C:\\other\\other.dll",
         "/f")
    code, out = host("service", "remove", "--name", OTHER)
    check(code == 2 and "does not run corvane.exe" in out and state(OTHER)[0] == 1,
          "another program's service stays: " + out.strip())
    wine("sc", "delete", OTHER)
    code, out = host("service", "remove", "--name", OTHER)
    check(code == 2 and reg_values(OTHER_SOURCE) is not None,
          "another program's event source stays")
    wine("reg", "delete", OTHER_SOURCE, "/f")

    # Start: the queued job reaches the smart host.
    code, out = wine("sc", "start", NAME)
    print(out)
    ok, _ = wait_state(NAME, 4, 20)
    check(ok, "service running")
    code, out = wine(os.path.join(BIN, "svcctl.exe"), NAME, "interrogate")
    check(out.strip() == "state 4", "INTERROGATE answered: " + out.strip())
    end = time.time() + 30
    while time.time() < end and not received():
        time.sleep(0.25)
    got = received()
    check(len(got) == 1 and b"Subject: svc-first" in got[0], "the job was relayed")
    time.sleep(1)
    code, out = host("queue")
    check("the queue is empty" in out, "the queue is empty: " + out.strip())

    # A second service on the same base stops at once and says why.
    code, out = host("service", "install", "--name", SECOND)
    check(code == 0, "second service installed")
    wine("sc", "start", SECOND)
    ok, exit_code = wait_state(SECOND, 1, 20)
    check(ok and exit_code == 1056, "second instance refused (exit code %s)" % exit_code)
    check("another instance already serves" in log_text(), "the refusal is in the general log")
    check(state(NAME)[0] == 4, "the first one still runs")
    code, out = host("service", "remove", "--name", SECOND)
    check(code == 0, "second service removed")

    # A stop while a job's data waits for the smart host's reply.  Each
    # submit wakes a running service, so both jobs are queued while it is
    # stopped and its first walk at start takes them together.
    wine("sc", "stop", NAME)
    check(wait_state(NAME, 1, 40)[0], "service stopped to queue two jobs")
    submit("second@example.org", "svc-second")
    submit("third@example.org", "svc-third")
    wine("sc", "start", NAME)
    check(wait_state(NAME, 4, 20)[0], "service running again")
    end = time.time() + 30
    first_sender = None
    while time.time() < end and first_sender is None:
        m = re.findall(r"data from (\S+)", open(os.path.join(DIR, "smarthost.log")).read())
        for s in m:
            if s != "first@example.org":
                first_sender = s
        time.sleep(0.1)
    check(first_sender is not None, "a walk is sending a job's data")
    t0 = time.time()
    wine("sc", "stop", NAME)
    ok, _ = wait_state(NAME, 1, 40)
    took = time.time() - t0
    check(ok, "service stopped")
    check(took >= SLOW - 2.0, "the stop waited for the job (%.1f s)" % took)
    got = received()
    subjects = sorted(re.search(rb"Subject: (\S+)", g).group(1).decode() for g in got)
    check(len(got) == 2, "exactly one more message reached the smart host: %s" % subjects)
    code, out = host("queue")
    print(out)
    other = "third@example.org" if first_sender == "second@example.org" else "second@example.org"
    check(out.count("job ") == 1 and "<%s>" % other in out, "the other job is still queued")
    check("0 attempt(s)" in out and "pending" in out, "untouched: no attempt, recipient pending")
    qdir = os.path.join(BASE, "queue")
    left = [n for n in os.listdir(qdir) if n.endswith(".tmp")]
    check(not left, "no temporary files in the queue: %s" % left)
    log = log_text()
    print(log)
    serviced = re.findall(r"Servicing job \w+\.\.\.(.*)$", log, re.M)
    check(serviced == [" OK.", " OK."], "each job's console line is logged once, whole: %s" % serviced)
    check(re.search(r"^W \d{8} \d{6} \w+ Warning: unknown keyword 'Colour'", log, re.M),
          "a warning of the settings, written before the service started, is logged as one")
    check("service %s stopped: stop requested" % NAME in log, "the stop is logged")

    # Remove: service and event source gone.
    code, out = host("service", "remove", "--name", NAME)
    print(out)
    check(code == 0, "remove exit code %d" % code)
    check(state(NAME)[0] is None, "the service is gone")
    check(reg_values(SOURCE_KEY) is None, "the event source is gone")

    # Wine keeps no Event Log but traces each ReportEvent call: a headless
    # run whose recipient is refused reports the delivery report's event.
    path = os.path.join(DIR, "refused.txt")
    open(path, "wb").write(b"Subject: refused\r\n\r\nbody\r\n")
    code, out = host("submit", "--from", "ann@example.org", "--to", "nobody@example.net", path)
    job = re.search(r"queued job (\w+)", out)
    env = dict(os.environ, WINEDEBUG="fixme+advapi,trace+eventlog")
    p = subprocess.run(["wine", EXE, "--base", BASE_W, "run", "--headless", "--until-idle"],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL, env=env)
    trace = p.stderr.decode("latin-1")
    check(job and re.search(r"ReportEventA \([0-9A-F]+,0x0004,0x0000,0x400003ef,", trace) and
          'ReportEventW L"%s"' % job.group(1) in trace,
          "the delivery report's event (1007, information) with the job's id is reported")

    # A smart host that cannot be reached, with and without the module's
    # own general log.  Without it the service logs the module's console
    # lines (the failure as an error); with it the module's entries are the
    # record and the service adds only its own lines, so the failed
    # connection is one entry, not one from the module and one from its
    # console.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    closed_port = probe.getsockname()[1]
    probe.close()
    # The host, the port and the cause in every line about it.
    why = r"127\.0\.0\.1 port %d: the connection was refused" % closed_port
    failed_connection = re.compile(r"^[EW] \d{8} \d{6} \w+ (Error connecting to %s"
                                   r"|Error FF servicing queue job\. cannot connect to %s"
                                   r"|TCP/IP error)" % (why, why), re.M)
    for case, logfile in (("base2", ""), ("base3", "Logfile : CORVANE.LOG\n")):
        base2 = os.path.join(DIR, case)
        os.makedirs(base2)
        with open(os.path.join(base2, "CORVANE.INI"), "w") as f:
            f.write("[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n"
                    "Server_Port : %d\nPoll : 60\n%s" % (closed_port, logfile))
        base2_w = wine("winepath", "-w", base2)[1].strip()
        wine(EXE, "--base", base2_w, "submit", "--from", "a@example.org", "--to",
             "b@example.com", os.path.join(DIR, "svc-first.txt"))
        wine(EXE, "--base", base2_w, "service", "install", "--name", SECOND)
        wine("sc", "start", SECOND)
        log2 = os.path.join(base2, "CORVANE.LOG")
        end = time.time() + 30
        while time.time() < end and not (os.path.exists(log2) and
                                         "wait for attempt 2" in open(log2).read()):
            time.sleep(0.25)
        wine("sc", "stop", SECOND)
        wait_state(SECOND, 1, 40)
        wine(EXE, "--base", base2_w, "service", "remove", "--name", SECOND)
        text2 = open(log2).read() if os.path.exists(log2) else ""
        print(text2)
        check("1 recipient(s) wait for attempt 2" in text2, "%s: the job waits for its retry" % case)
        code, listing = wine(EXE, "--base", base2_w, "queue")
        check(re.search(r"job: cannot connect to %s" % why, listing),
              "%s: the queue names the cause of the last attempt: %s" % (case, listing))
        said = failed_connection.findall(text2)
        if not logfile:
            check(re.search(r"^E \d{8} \d{6} \w+ Error FF servicing queue job\. cannot connect "
                            r"to %s" % why, text2, re.M),
                  "an unreachable smart host is logged as an error, with the port and the cause")
            check(re.search(r"host: service \S+ started; .*smart host 127\.0\.0\.1 port %d$" %
                            closed_port, text2, re.M), "the start line names the port")
            continue
        check(len(said) == 1 and said[0].startswith("Error connecting to 127.0.0.1 port %d: "
                                                    % closed_port),
              "the failed connection is one entry, the module's: %s" % said)
        entries = re.findall(r"^[EW] \d{8} \d{6} \w+ (.*)$", text2, re.M)
        check(len(entries) == len(set(entries)), "no warning or error twice: %s" % entries)
    base2 = os.path.join(DIR, "base2")
    base2_w = wine("winepath", "-w", base2)[1].strip()
    log2 = os.path.join(base2, "CORVANE.LOG")
    wine(EXE, "--base", base2_w, "service", "install", "--name", SECOND)

    # Settings the module refuses: the service stops at once with code 2.
    with open(os.path.join(base2, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n")
    wine("sc", "start", SECOND)
    ok, _ = wait_state(SECOND, 1, 20)
    code, out = wine("sc", "query", SECOND)
    check(ok and re.search(r"SERVICE_EXIT_CODE\s*:\s*2\b", out), "refused settings: " + out)
    text2 = open(log2).read()
    check(re.search(r"^E .* host: service %s does not start: .*CORVANE.INI: there is no "
                    r"\[CorvaneC\] section" % SECOND, text2, re.M), "the refusal is logged")

    # A value the module refuses, with the module keeping the general log:
    # the service stops with code 2 instead of running and relaying
    # nothing, and the log holds the settings' warnings.
    os.remove(log2)
    with open(os.path.join(base2, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n"
                "Server_Port : 98237\nServer_Prot : 25\nLogfile : CORVANE.LOG\nPoll : 60\n")
    wine("sc", "start", SECOND)
    ok, _ = wait_state(SECOND, 1, 30)
    code, out = wine("sc", "query", SECOND)
    check(ok and re.search(r"SERVICE_EXIT_CODE\s*:\s*2\b", out),
          "a refused module setting stops the service with code 2: " + out)
    text2 = open(log2).read() if os.path.exists(log2) else ""
    print(text2)
    for said in (r"^W .* Warning: unknown keyword 'Server_Prot' in CORVANE\.INI\.$",
                 r"^W .* Warning: Server_Port in CORVANE\.INI is refused",
                 r"^E .* host: service %s does not start: .*a setting the relay module "
                 r"refuses" % SECOND):
        check(len(re.findall(said, text2, re.M)) == 1, "logged once: " + said)

    # The SMTP door's port is taken by another program: the service stops
    # with code 2 and says which port, in the general log and the event.
    os.remove(log2)
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    taken = holder.getsockname()[1]
    with open(os.path.join(base2, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n"
                "Server_Port : %d\nPoll : 60\n\n[INTAKE]\nLISTEN : 127.0.0.1:%d\n" % (port, taken))
    wine("sc", "start", SECOND)
    ok, _ = wait_state(SECOND, 1, 30)
    code, out = wine("sc", "query", SECOND)
    holder.close()
    check(ok and re.search(r"SERVICE_EXIT_CODE\s*:\s*2\b", out),
          "a port in use stops the service with code 2: " + out)
    text2 = open(log2).read() if os.path.exists(log2) else ""
    check(re.search(r"^E .* host: service %s does not start: the SMTP door cannot listen on "
                    r"127\.0\.0\.1:%d: the port is already in use" % (SECOND, taken), text2, re.M),
          "the port in use is logged: " + text2[-300:])
finally:
    host("service", "remove", "--name", SECOND)
    wine("sc", "delete", OTHER)
    if failures:
        host("service", "remove", "--name", NAME)
    server.terminate()
    server.wait(10)

sys.exit(1 if failures else 0)
