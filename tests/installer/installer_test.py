#!/usr/bin/env python3
"""installer_test.py SETUP VERSION INI BIN - the ZIP of the binaries, and
the installer under Wine: a silent install into the test prefix (program
files, base directory with the default CORVANE.INI, Start-menu entry,
service, event source, uninstall entry), the installed program queuing a job on that base, a silent
upgrade of the running service that keeps the edited CORVANE.INI and the
queue and starts the service again, a silent uninstall that stops and
removes the service and the program files and keeps the base directory
with its queue.  Exits non-zero on any failure."""
import atexit
import os
import re
import socket
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, reg_values, wine  # noqa: E402

SETUP, VERSION, INI, BIN = sys.argv[1:5]
# The shipped CORVANE.INI is the source file with CRLF line ends.
INI_CRLF = open(INI, "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
C = os.path.join(os.environ["WINEPREFIX"], "drive_c")
PF = os.path.join(C, "Program Files", "Corvane")
BASE = os.path.join(C, "ProgramData", "Corvane")
LNK = os.path.join(C, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Corvane",
                   "Corvane transport host.lnk")
EXE_W = "C:\\Program Files\\Corvane\\corvane.exe"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\Corvane"
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\Corvane"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane"


def wait_running(want, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        running = "RUNNING" in wine("sc", "query", "Corvane")[1]
        if running == want:
            return True
        time.sleep(0.25)
    return False


def uninstall():
    """The uninstaller copies itself away and returns at once: wait for it."""
    code, out = wine(os.path.join(PF, "uninstall.exe"), "/S")
    for _ in range(240):
        if not os.path.exists(os.path.join(PF, "corvane.exe")) and \
                not os.path.exists(os.path.join(PF, "uninstall.exe")):
            break
        time.sleep(0.25)
    time.sleep(1)
    return code


def listing(root):
    rows = []
    for d, _, files in os.walk(root):
        for n in sorted(files):
            p = os.path.join(d, n)
            rows.append("%9d  %s" % (os.path.getsize(p), os.path.relpath(p, C)))
    return rows


def queued():
    """The jobs of the base's queue, as the build's own program lists them."""
    code, out = wine(os.path.join(BIN, "corvane.exe"), "--base", "C:\\ProgramData\\Corvane",
                     "queue")
    return re.findall(r"^job (\w+)", out, re.M)


def leave_nothing_installed():
    """A failed run must not leave an automatic service in the prefix."""
    if failures and os.path.exists(os.path.join(PF, "uninstall.exe")):
        uninstall()


atexit.register(leave_nothing_installed)

# A clean start: nothing of an earlier run.
if os.path.exists(os.path.join(PF, "uninstall.exe")):
    uninstall()
subprocess.run(["rm", "-rf", BASE, PF])

print("installer %s: %d bytes" % (os.path.basename(SETUP), os.path.getsize(SETUP)))
# The ZIP beside it holds the same binaries and the default settings.
ZIP = SETUP.replace("-setup.exe", ".zip")
with zipfile.ZipFile(ZIP) as z:
    names = sorted(n for n in z.namelist() if not n.endswith("/"))
    top = "corvane-%s/" % VERSION
    check(names == [top + n for n in ("CORVANE.INI", "corvane.exe", "corvanec.dll", "tcpip.dll")],
          "the ZIP's files: %s" % names)
    zipped_exe = z.read(top + "corvane.exe")
    check(z.read(top + "CORVANE.INI") == INI_CRLF, "the ZIP's CORVANE.INI, CRLF line ends")

code, out = wine(SETUP, "/S")
check(code == 0, "silent install exit code %d %s" % (code, out))
for name in ("corvane.exe", "corvanec.dll", "tcpip.dll", "uninstall.exe"):
    check(os.path.isfile(os.path.join(PF, name)), "installed " + name)
ini_path = os.path.join(BASE, "CORVANE.INI")
check(os.path.isfile(ini_path) and open(ini_path, "rb").read() == INI_CRLF,
      "the default CORVANE.INI in the base directory, CRLF line ends")
check(os.path.isfile(LNK), "Start-menu entry")
check(open(os.path.join(PF, "corvane.exe"), "rb").read() == zipped_exe,
      "the installed corvane.exe is the ZIP's")
print("\n".join(listing(PF) + listing(BASE) + listing(os.path.dirname(LNK))))

v = reg_values(SERVICE_KEY) or {}
check('"%s" --base "C:\\ProgramData\\Corvane" service run --name Corvane' % EXE_W
      in v.get("ImagePath", ""), "service command line: %s" % v.get("ImagePath"))
check(v.get("Start") == "0x2" and v.get("DelayedAutostart") == "0x1",
      "automatic delayed start: %s %s" % (v.get("Start"), v.get("DelayedAutostart")))
v = reg_values(SOURCE_KEY) or {}
check(v.get("EventMessageFile") == EXE_W, "event source: %s" % v.get("EventMessageFile"))
v = reg_values(UNINSTALL_KEY) or {}
check(v.get("DisplayVersion") == VERSION, "uninstall entry, version %s" % v.get("DisplayVersion"))
check(v.get("Publisher") == "Corvane", "uninstall entry, publisher %s" % v.get("Publisher"))
check(v.get("QuietUninstallString") == '"C:\\Program Files\\Corvane\\uninstall.exe" /S '
      '_?=C:\\Program Files\\Corvane', "quiet uninstall: %s" % v.get("QuietUninstallString"))
# The base holds the queue and machine secrets: administrators and SYSTEM only.
code, out = wine(os.path.join(BIN, "host_acl_probe.exe"), "C:\\ProgramData\\Corvane")
if out.split()[-1:] == ["wine"]:
    print("note: Wine keeps no access lists; the base shows %s" % out.split()[1])
else:
    check(code == 0 and out.split() == ["restricted"], "the base's access list: %s" % out.strip())
# The Start-menu entry asks for elevation (link flag 0x2000).
lnk = open(LNK, "rb").read()
check(len(lnk) > 0x16 and lnk[0x15] & 0x20, "the Start-menu entry runs as an administrator")

# From here on the smart host is a loopback port nobody listens on, so
# the job queued below only waits for its retry.
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
closed_port = probe.getsockname()[1]
probe.close()
ini = open(ini_path).read().replace("Server_Port : 25", "Server_Port : %d" % closed_port)
with open(ini_path, "w") as f:
    f.write(ini + "# edited by the administrator\n")

# The installed program works on the installed base and its settings.
msg = os.path.join(C, "cv-installer-test.txt")
open(msg, "wb").write(b"Subject: installer test\r\n\r\nbody\r\n")
code, out = wine(EXE_W, "--base", "C:\\ProgramData\\Corvane", "submit", "--from",
                 "a@example.org", "--to", "b@example.com", "C:\\cv-installer-test.txt")
check(code == 0, "the installed program queues a job: " + out.strip())
job = re.search(r"queued job (\w+)", out)
job = job.group(1) if job else "?"


os.remove(msg)

# An upgrade of a running service keeps the administrator's settings (the
# file, the queue, the service's account and start type), and the service
# runs again.
code, out = wine(os.path.join(BIN, "svcctl.exe"), "Corvane", "config", "demand", ".\\cvrelay")
check(code == 0, "the administrator's account and start type: " + out.strip())
before = reg_values(SERVICE_KEY) or {}
print("service before the upgrade: Start %s ObjectName %s" % (before.get("Start"),
                                                             before.get("ObjectName")))
wine("sc", "start", "Corvane")
check(wait_running(True), "the installed service runs")
code, out = wine(SETUP, "/S")
check(code == 0, "silent upgrade exit code %d" % code)
check(wait_running(True), "the service runs again after the upgrade")
check("# edited by the administrator" in open(ini_path).read(), "the upgrade kept CORVANE.INI")
check(queued() == [job], "the upgrade kept the queue")
after = reg_values(SERVICE_KEY) or {}
print("service after the upgrade:  Start %s ObjectName %s" % (after.get("Start"),
                                                             after.get("ObjectName")))
check(after.get("Start") == "0x3" and after.get("ObjectName") == ".\\cvrelay",
      "the upgrade kept the account and start type: %s %s" % (after.get("Start"),
                                                             after.get("ObjectName")))
check('"%s" --base "C:\\ProgramData\\Corvane" service run --name Corvane' % EXE_W
      in after.get("ImagePath", ""), "service command line after the upgrade")

# The quiet uninstall string runs in place: when it returns, all is done
# (the service, the entries, the program), but its own file.
code, out = wine(os.path.join(PF, "uninstall.exe"), "/S", "_?=C:\\Program Files\\Corvane")
check(code == 0, "in-place uninstall exit code %d" % code)
check(reg_values(SERVICE_KEY) is None, "in-place uninstall: the service is gone when it returns")
check(reg_values(UNINSTALL_KEY) is None, "in-place uninstall: the entry is gone when it returns")
check(not os.path.exists(os.path.join(PF, "corvane.exe")),
      "in-place uninstall: the program is gone when it returns")
check(queued() == [job], "the in-place uninstall kept the queue")
code, out = wine(SETUP, "/S")
check(code == 0 and reg_values(SERVICE_KEY) is not None, "installed again after it")

# Uninstall: service, event source, program files and entries gone; the
# base directory and its queue stay.
uninstall()
check(not os.path.exists(PF), "program files removed")
check(reg_values(SERVICE_KEY) is None, "service removed")
check(reg_values(SOURCE_KEY) is None, "event source removed")
check(reg_values(UNINSTALL_KEY) is None, "uninstall entry removed")
check(not os.path.exists(LNK), "Start-menu entry removed")
check("# edited by the administrator" in open(ini_path).read(), "CORVANE.INI kept")
check(queued() == [job], "the queue kept")
sys.exit(1 if failures else 0)
