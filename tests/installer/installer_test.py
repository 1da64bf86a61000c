#!/usr/bin/env python3
"""installer_test.py SETUP VERSION INI - the installer under Wine: a silent
install into the test prefix (program files, base directory with the
default CORVANE.INI, Start-menu entry, service, event source, uninstall
entry), the installed program queuing a job on that base, a silent
upgrade that keeps the edited CORVANE.INI and the queue, a silent
uninstall that removes the service and the program files and keeps the
base directory with its queue.  Exits non-zero on any failure."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from winetest import check, failures, reg_values, wine  # noqa: E402

SETUP, VERSION, INI = sys.argv[1], sys.argv[2], sys.argv[3]
C = os.path.join(os.environ["WINEPREFIX"], "drive_c")
PF = os.path.join(C, "Program Files", "Corvane")
BASE = os.path.join(C, "ProgramData", "Corvane")
LNK = os.path.join(C, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Corvane",
                   "Corvane transport host.lnk")
EXE_W = "C:\\Program Files\\Corvane\\corvane.exe"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\Corvane"
SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\Corvane"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane"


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


# A clean start: nothing of an earlier run.
if os.path.exists(os.path.join(PF, "uninstall.exe")):
    uninstall()
subprocess.run(["rm", "-rf", BASE, PF])

print("installer %s: %d bytes" % (os.path.basename(SETUP), os.path.getsize(SETUP)))
code, out = wine(SETUP, "/S")
check(code == 0, "silent install exit code %d %s" % (code, out))
for name in ("corvane.exe", "corvanec.dll", "tcpip.dll", "uninstall.exe"):
    check(os.path.isfile(os.path.join(PF, name)), "installed " + name)
ini_path = os.path.join(BASE, "CORVANE.INI")
check(os.path.isfile(ini_path) and open(ini_path, "rb").read() == open(INI, "rb").read(),
      "the default CORVANE.INI in the base directory")
check(os.path.isfile(LNK), "Start-menu entry")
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

# The installed program works on the installed base and its settings.
msg = os.path.join(C, "cv-installer-test.txt")
open(msg, "wb").write(b"Subject: installer test\r\n\r\nbody\r\n")
code, out = wine(EXE_W, "--base", "C:\\ProgramData\\Corvane", "submit", "--from",
                 "a@example.org", "--to", "b@example.com", "C:\\cv-installer-test.txt")
check(code == 0, "the installed program queues a job: " + out.strip())
os.remove(msg)

# An upgrade keeps the administrator's settings and the queue.
with open(ini_path, "a") as f:
    f.write("# edited by the administrator\n")
code, out = wine(SETUP, "/S")
check(code == 0, "silent upgrade exit code %d" % code)
check("# edited by the administrator" in open(ini_path).read(), "the upgrade kept CORVANE.INI")
queue = os.path.join(BASE, "queue")
code, out = wine(EXE_W, "--base", "C:\\ProgramData\\Corvane", "queue")
jobs = re.findall(r"^job (\w+)", out, re.M)
check(len(jobs) == 1, "the upgrade kept the queue: %s" % jobs)


def spool_files():
    """The queue's spool files and their bytes."""
    return {n: open(os.path.join(queue, n), "rb").read() for n in os.listdir(queue)
            if n.startswith("spool-")} if os.path.isdir(queue) else {}


spool = spool_files()
check(reg_values(SERVICE_KEY) is not None, "the service is registered after the upgrade")

# Uninstall: service, event source, program files and entries gone; the
# base directory and its queue stay.
uninstall()
check(not os.path.exists(PF), "program files removed")
check(reg_values(SERVICE_KEY) is None, "service removed")
check(reg_values(SOURCE_KEY) is None, "event source removed")
check(reg_values(UNINSTALL_KEY) is None, "uninstall entry removed")
check(not os.path.exists(LNK), "Start-menu entry removed")
check("# edited by the administrator" in open(ini_path).read(), "CORVANE.INI kept")
check(spool and spool_files() == spool, "the queue kept")
sys.exit(1 if failures else 0)
