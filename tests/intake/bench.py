#!/usr/bin/env python3
"""bench.py BIN DIR [MESSAGES] - the SMTP door's intake rate against
Postfix's smtpd on the same machine in the same run; prints figures, asserts
nothing.

For 1, 10 and 50 sessions at once, smtp-source sends MESSAGES (10,000) of
4 KB, one connection per message as applications do, first into corvane.exe
(run --headless, its door on loopback, relaying on to smtp-sink), then into
a private Postfix instance (its own config and queue folders under DIR,
smtpd on a loopback port, every message queued and handed to the discard
transport), each started for its run and stopped by PID once its queue is
empty.  Both flush a message to their queue before the 250; corvane.exe's
relay module sends each one on over SMTP to smtp-sink meanwhile (taking
the queue's lock for its walks, which the door's writes then wait for),
Postfix's queue manager hands it to discard.

Figures: messages/s as smtp-source saw them; CPU per message: user+system
time of the server's processes (for corvane.exe also the Wine server's,
which does part of its system calls) over the run, divided by the
messages; peak memory: the largest resident size of any one server
process."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

BIN, DIR = sys.argv[1], sys.argv[2]
MESSAGES = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
SESSIONS = [1, 10, 50]
EXE = os.path.join(BIN, "corvane.exe")
for tool in ("/usr/sbin/smtp-source", "/usr/sbin/smtp-sink", "/usr/sbin/postfix"):
    if not os.path.exists(tool):
        sys.exit("bench: %s is missing (Debian's postfix: apt-get install postfix, "
                 "\"No configuration\")" % tool)
shutil.rmtree(DIR, ignore_errors=True)
os.makedirs(DIR)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, seconds=60):
    for _ in range(seconds * 10):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def proc_cpu(pid):
    """user+system seconds of a live process (not ours), 0 when gone."""
    try:
        f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def wineserver_pid():
    prefix = os.environ.get("WINEPREFIX", "")
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                cmd = open("/proc/%s/cmdline" % pid, "rb").read()
                env = open("/proc/%s/environ" % pid, "rb").read()
            except OSError:
                continue
            if b"wineserver" in cmd.split(b"\0")[0] and ("WINEPREFIX=" + prefix).encode() in env:
                return int(pid)
    return 0


def children_usage():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime, r.ru_maxrss


def source(port, sessions):
    t0 = time.time()
    p = subprocess.run(["/usr/sbin/smtp-source", "-s", str(sessions), "-m", str(MESSAGES), "-l",
                        "4096", "-f", "bench@example.org", "-t", "sink@example.net",
                        "127.0.0.1:%d" % port], capture_output=True, timeout=3600)
    dt = time.time() - t0
    if p.returncode != 0:
        print("smtp-source: exit %d %s" % (p.returncode, p.stderr.decode()[-300:]))
    return dt


# Each server's figures are read from the children's usage after it is
# reaped, so the whole tree of its processes counts; peak memory is then a
# maximum over all children so far, so each server gets a fresh child
# process to run in: this script again, one run per invocation.
if len(sys.argv) > 4:
    kind, sessions = sys.argv[4], int(sys.argv[5])
    port = free_port()
    if kind == "corvane":
        sink_port = free_port()
        sink = subprocess.Popen(["/usr/sbin/smtp-sink"] + (["-u", "nobody"] if os.getuid() == 0 else [])
                                + ["127.0.0.1:%d" % sink_port, "256"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        base = os.path.join(DIR, "base")
        os.makedirs(base)
        open(os.path.join(base, "CORVANE.INI"), "w").write(
            "[GENERAL]\nMYNAME : bench.invalid\n\n[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %d\n"
            "Poll : 300\n\n[INTAKE]\nLISTEN : 127.0.0.1:%d\nMAX_CONN : 64\nMAX_CONN_PER_CLIENT : 64\n"
            % (sink_port, port))
        ws = wineserver_pid()
        ws0 = proc_cpu(ws)
        log = open(os.path.join(DIR, "corvane.log"), "w")
        srv = subprocess.Popen(["wine", EXE, "--base", base, "run", "--headless", "--quiet", "--for",
                                "3600"], stdout=log, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
        wait_port(port)
        time.sleep(1)
        c0, _ = children_usage()
        ws0 = proc_cpu(ws)
        dt = source(port, sessions)
        # the queue relayed on to the sink before the figures are read, as
        # Postfix's is drained below
        for _ in range(1200):
            if open(os.path.join(DIR, "corvane.log"), encoding="latin-1").read().count(
                    ": delivered to ") >= MESSAGES:
                break
            time.sleep(0.1)
        ws1 = proc_cpu(ws)
        srv.send_signal(signal.SIGKILL)
        srv.wait()
        sink.send_signal(signal.SIGTERM)
        sink.wait()
        cpu, rss = children_usage()
        cpu = cpu - c0 + (ws1 - ws0)
        text = open(os.path.join(DIR, "corvane.log"), encoding="latin-1").read()
        taken = text.count("smtp: accepted")
        relayed = text.count(": delivered to ")
    else:
        conf = os.path.join(DIR, "postfix")
        for d in ("etc", "queue", "data"):
            os.makedirs(os.path.join(conf, d))
        open(os.path.join(conf, "etc", "main.cf"), "w").write(
            "compatibility_level = 3.6\nqueue_directory = %s/queue\ndata_directory = %s/data\n"
            "mail_owner = postfix\nsetgid_group = postdrop\ninet_interfaces = 127.0.0.1\n"
            "inet_protocols = ipv4\nmyhostname = bench.invalid\nmydestination =\n"
            "mynetworks = 127.0.0.0/8\nsmtpd_relay_restrictions = permit_mynetworks, reject\n"
            "default_transport = discard\nrelay_transport = discard\nmaillog_file = %s/maillog\n"
            "maillog_file_prefixes = %s\n"
            "smtpd_client_connection_count_limit = 0\nsmtpd_client_connection_rate_limit = 0\n"
            "smtpd_client_message_rate_limit = 0\ndefault_process_limit = 100\n"
            "shlib_directory = /usr/lib/postfix\nmeta_directory = /etc/postfix\n"
            % (conf, conf, conf, conf))
        master = ("%d inet n - n - - smtpd\n" % port) + "".join(
            "%s unix %s - n %s %s %s\n" % row for row in [
                ("cleanup", "n", "-", "0", "cleanup"), ("qmgr", "n", "300", "1", "qmgr"),
                ("rewrite", "-", "-", "-", "trivial-rewrite"), ("bounce", "-", "-", "0", "bounce"),
                ("defer", "-", "-", "0", "bounce"), ("trace", "-", "-", "0", "bounce"),
                ("verify", "-", "-", "1", "verify"), ("flush", "n", "1000?", "0", "flush"),
                ("proxymap", "-", "-", "-", "proxymap"), ("smtp", "-", "-", "-", "smtp"),
                ("discard", "-", "-", "-", "discard"), ("showq", "n", "-", "-", "showq"),
                ("error", "-", "-", "-", "error"), ("retry", "-", "-", "-", "error"),
                ("anvil", "-", "-", "1", "anvil"), ("scache", "-", "-", "1", "scache")]) + \
            "postlog unix-dgram n - n - 1 postlogd\n"
        open(os.path.join(conf, "etc", "master.cf"), "w").write(master)
        # the queue's folders as post-install makes them (postfix(1) itself
        # takes no configuration folder the system's main.cf does not name)
        import grp
        import pwd
        uid, gid = pwd.getpwnam("postfix").pw_uid, pwd.getpwnam("postfix").pw_gid
        drop = grp.getgrnam("postdrop").gr_gid
        for d in ("pid", "incoming", "active", "deferred", "bounce", "defer", "trace", "flush",
                  "hold", "maildrop", "corrupt", "saved", "public", "private"):
            p = os.path.join(conf, "queue", d)
            os.makedirs(p)
            if d != "pid":
                os.chown(p, uid, drop if d in ("maildrop", "public") else gid)
                os.chmod(p, 0o730 if d == "maildrop" else 0o710 if d == "public" else 0o700)
        os.chown(os.path.join(conf, "data"), uid, gid)
        srv = subprocess.Popen(["/usr/lib/postfix/sbin/master", "-c", os.path.join(conf, "etc"), "-d"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(port, 30):
            print("postfix did not start: see %s/maillog" % conf)
        c0, _ = children_usage()
        dt = source(port, sessions)
        # the queue drained to discard before the figures are read
        for _ in range(600):
            if not any(files for _, _, files in os.walk(os.path.join(conf, "queue", "active"))) and \
               not any(files for _, _, files in os.walk(os.path.join(conf, "queue", "incoming"))):
                break
            time.sleep(0.1)
        srv.send_signal(signal.SIGTERM)
        srv.wait()
        cpu, rss = children_usage()
        cpu -= c0
        taken = open(os.path.join(conf, "maillog"), encoding="latin-1").read().count("message-id=")
        relayed = open(os.path.join(conf, "maillog"), encoding="latin-1").read().count("status=sent")
    print("%s %d %.3f %.6f %d %d %d" % (kind, sessions, dt, cpu, rss, taken, relayed))
    sys.exit(0)

print("SMTP door benchmark: %d messages of 4 KB per run, one connection per message" % MESSAGES)
print("%-10s %8s %12s %16s %16s %8s %8s" % ("server", "sessions", "messages/s", "CPU ms/message",
                                              "peak memory MB", "taken", "sent on"))
for sessions in SESSIONS:
    for kind in ("corvane", "postfix"):
        sub = os.path.join(DIR, "%s-%d" % (kind, sessions))
        p = subprocess.run([sys.executable, __file__, BIN, sub, str(MESSAGES), kind, str(sessions)],
                           capture_output=True, timeout=7200)
        line = p.stdout.decode().strip().splitlines()
        fields = line[-1].split() if line else []
        if len(fields) != 7 or fields[0] != kind:
            print("%-10s %8d  failed: %s" % (kind, sessions, (p.stdout + p.stderr).decode()[-400:]))
            continue
        dt, cpu, rss = float(fields[2]), float(fields[3]), int(fields[4])
        print("%-10s %8d %12.0f %16.3f %16.1f %8s %8s" % (kind, sessions, MESSAGES / dt,
                                                            cpu * 1000 / MESSAGES, rss / 1024,
                                                            fields[5], fields[6]))
