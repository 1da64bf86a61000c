#!/usr/bin/env python3
"""protect_cases.py BIN SERVERS DIR - `corvane.exe protect` on files of
every kind: a plain password protected for the machine or for the user, a
user-protected one moved to the machine, nothing to do, a value this account
cannot read, a refused setting, the OAuth secrets beside the password.  Each case checks the exit code and the lines, that the file
holds no plain secret afterwards, that the rest of the file is kept, and
(where the file was rewritten) that `check` still logs in with the password
against the authentication tests' clear-text server in SERVERS."""
import os
import re
import shutil
import subprocess
import sys

BIN, SERVERS, DIR = (os.path.abspath(a) for a in sys.argv[1:4])
EXE = os.path.join(BIN, "corvane.exe")
clear = open(os.path.join(SERVERS, "smtp.ports")).read().split()[1]
SECRET = "cv-secret-1"
UNREADABLE = "DPAPI:bm90IGEgYmxvYg=="


def winpath(p):
    return subprocess.run(["winepath", "-w", p], capture_output=True, text=True).stdout.strip()


def ini(secrets, password, port=None):
    general = "[GENERAL]\nMYNAME : example.org\n# kept as it is\n"
    if secrets:
        general += "SECRETS : %s\n" % secrets
    return (general + "\n[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %s\n"
            "SMTP_Username : cvuser\n" % (port or clear) + (
                "SMTP_Password : %s\n" % password if password is not None else ""))


def corvane(base, *args):
    p = subprocess.run(["wine", EXE, "--base", winpath(base)] + list(args), capture_output=True,
                       timeout=120)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1").replace("\r\n", "\n")


def password_line(text):
    m = re.search(r"^SMTP_Password\s*:\s*(\S*)\s*$", text, re.M)
    return m.group(1) if m else None


# name, SECRETS, the password line before (None: no line; "user": protected
# for the user by a first run), exit code, a line protect prints, the form
# the password has afterwards (None: no line), whether the file is rewritten,
# the port
CASES = [
    ("plain to the machine", "machine", SECRET, 0,
     r"^protect: SMTP_Password was plain, is now protected for this machine\.$", "DPAPI-M:", True),
    ("plain to the user by default", None, SECRET, 0,
     r"^protect: SMTP_Password was plain, is now protected for the current user\.$", "DPAPI:",
     True),
    ("user-protected to the machine", "machine", "user", 0,
     r"^protect: SMTP_Password was protected for a user, is now protected for this machine\.$",
     "DPAPI-M:", True),
    ("already in the scope", "user", "user", 0,
     r"^protect: nothing to do; every secret in CORVANE\.INI is protected for the current user\.$",
     "DPAPI:", False),
    ("no password at all", "machine", None, 0, r"^protect: nothing to do;", None, False),
    ("a value this account cannot read", "machine", UNREADABLE, 2,
     r"^protect: SMTP_Password is protected for another user or machine and cannot be read "
     r"here; CORVANE\.INI is left as it was\.$", "DPAPI:", False),
    # the rewrite would put the default port in place of the refused one
    ("a refused setting", "machine", SECRET, 2,
     r"^protect: mend the refused setting\(s\) first \(SERVER_PORT\); CORVANE\.INI is left as "
     r"it was\.$", SECRET, False, "98237"),
]

failures = 0
for n, (name, secrets, before, code, said, form, rewritten, *port) in enumerate(CASES):
    port = port[0] if port else None
    base = os.path.join(DIR, "protect%d" % n)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    path = os.path.join(base, "CORVANE.INI")
    problems = []
    if before == "user":
        with open(path, "w") as f:
            f.write(ini("user", SECRET))
        rc, out = corvane(base, "protect")
        stored = password_line(open(path).read())
        if rc != 0 or not stored or not stored.startswith("DPAPI:"):
            problems.append("the first run left %r (exit %d): %s" % (stored, rc, out))
        before = stored
    with open(path, "w") as f:
        f.write(ini(secrets, before, port))
    start = open(path, "rb").read()
    rc, out = corvane(base, "protect")
    after = open(path, "rb").read()
    text = after.decode("latin-1").replace("\r\n", "\n")
    if rc != code:
        problems.append("exit code %d, expected %d" % (rc, code))
    if not any(re.search(said, l) for l in out.splitlines()):
        problems.append("no line %r" % said)
    if SECRET in out or (form != SECRET and SECRET.encode() in after):
        problems.append("the password in the clear")
    stored = password_line(text)
    if form is None and stored is not None:
        problems.append("a password line appeared: %r" % stored)
    if form is not None and (stored is None or not stored.startswith(form)
                             or (form == "DPAPI:" and stored.startswith("DPAPI-M:"))):
        problems.append("the password is %r, expected the %s form" % (stored, form))
    if not rewritten and after != start:
        problems.append("the file was rewritten")
    if rewritten:
        general = text[:text.index("[CorvaneC]")]
        if general != ini(secrets, None)[:len(general)] or "# kept as it is" not in general:
            problems.append("[GENERAL] changed:\n" + general)
        if not re.search(r"^Host : 127\.0\.0\.1$", text, re.M):
            problems.append("the host line is lost")
        # the settings still load, and the password is the one it was
        rc2, out2 = corvane(base, "check")
        if rc2 != 0 or not re.search(r"^Login: accepted with \S+ as cvuser$", out2, re.M):
            problems.append("check after protect: exit %d\n%s" % (rc2, out2))
        rc3, out3 = corvane(base, "protect")
        if rc3 != 0 or "protect: nothing to do" not in out3 or open(path, "rb").read() != after:
            problems.append("a second run changed something (exit %d): %s" % (rc3, out3))
    print("%-40s %s" % (name, "ok" if not problems else "FAILED"))
    for pr in problems:
        print("    " + pr)
    if problems:
        failures += 1
        print("    output:\n" + "\n".join("      " + l for l in out.splitlines()))
        print("    file:\n" + "\n".join("      " + l for l in text.splitlines()))

# The OAuth secrets are secret keys too: a plain client secret, a refresh
# token whose protected form is some 6 KB and a PFX password are protected
# beside the password, each named, a smart host's own client secret too; a
# second run has nothing to do.
OAUTH = {"SMTP_OAuthClientSecret": "cv-oauth-secret-7", "SMTP_OAuthRefreshToken": "rt-" + "k" * 3000,
         "SMTP_OAuthCertificatePassword": "cv-pfx-pass-3",
         "SMTP_OAuthClientSecret.2": "cv-oauth-secret-host2"}
base = os.path.join(DIR, "protect-oauth")
shutil.rmtree(base, ignore_errors=True)
os.makedirs(base)
path = os.path.join(base, "CORVANE.INI")
with open(path, "w") as f:
    f.write(ini("machine", SECRET) + "SMTP_OAuthClientID : cv-client\n" +
            "".join("%s : %s\n" % kv for kv in OAUTH.items()))
rc, out = corvane(base, "protect")
text = open(path, encoding="latin-1").read()
problems = [] if rc == 0 else ["exit code %d" % rc]
for key in ["SMTP_Password"] + list(OAUTH):
    if "protect: %s was plain, is now protected for this machine." % key not in out:
        problems.append("no line for %s" % key)
    m = re.search(r"^%s\s*:\s*(\S*)\s*$" % key, text, re.M)
    if not m or not m.group(1).startswith("DPAPI-M:"):
        problems.append("%s is not protected for the machine" % key)
for plain in [SECRET] + list(OAUTH.values()):
    if plain in text or plain in out:
        problems.append("a secret in the clear")
rc2, out2 = corvane(base, "protect")
if rc2 != 0 or "protect: nothing to do" not in out2 or open(path, encoding="latin-1").read() != text:
    problems.append("a second run changed something (exit %d): %s" % (rc2, out2))
print("%-40s %s" % ("OAuth secrets beside the password", "ok" if not problems else "FAILED"))
for pr in problems:
    print("    " + pr)
if problems:
    failures += 1
    print("    output:\n" + "\n".join("      " + l for l in out.splitlines()))
print("%d of %d case(s) failed" % (failures, len(CASES) + 1))
sys.exit(1 if failures else 0)
