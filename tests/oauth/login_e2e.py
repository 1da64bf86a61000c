#!/usr/bin/env python3
"""login_e2e.py BIN SERVERS WORK - "corvane oauth login" end to end against
the OAuth test servers (started by servers/start.sh SERVERS): the device
code grant with authorization_pending and slow_down, the refresh token
stored protected in [CorvaneC], a relay with it (the provider rotating it),
a token endpoint with an unknown certificate refused; the Google preset's
device flow refused for the mail scope and its browser sign-in (this
script plays the browser: a forged redirect and a stray request first,
then the authorization endpoint's redirect to the loopback listener), a
relay with what it stored, a declined sign-in; client credentials with a
certificate's client assertion (a PFX file beside CORVANE.INI, its password
protected by protect; the same certificate by thumbprint from the user's
store), a certificate the endpoint does not know and a wrong PFX password
refused; and no token or secret in any file of the base
directories.  Runs corvane.exe under Wine;
exits non-zero on any difference."""
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import urllib.request

BIN, SERVERS, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
EXE = os.path.join(BIN, "corvane.exe")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


ports = dict(l.strip().split("=") for l in open(os.path.join(SERVERS, "ports")) if "=" in l)
CTX = ssl.create_default_context(cafile=os.path.join(SERVERS, "ca.crt"))


def endpoint(path, form=b"x=1"):
    url = "https://127.0.0.1:%s%s" % (ports["token"], path)
    with urllib.request.urlopen(url, data=form, context=CTX, timeout=10) as r:
        return json.loads(r.read())


def make_base(name, token_role, google=False):
    base = os.path.join(WORK, name)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(os.path.join(base, "logs"))
    url = "https://127.0.0.1:%s" % ports[token_role]
    # Google's preset with its endpoints moved to the test server; its own scope
    provider = ("SMTP_OAuthProvider : google\nSMTP_OAuthAuthorizeURL : %s/authorize\n" % url
                if google else "SMTP_OAuthScope : smtp offline_access\n")
    with open(os.path.join(base, "CORVANE.INI"), "w") as f:
        f.write("[GENERAL]\nMYNAME : example.org\nCAFILE : %s\n\n"
                "[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %s\nSMTP_ConnFlags : 4\nPoll : 300\n"
                "SMTP_Username : relay@cv.example\nSMTP_OAuthClientID : cv-client\n"
                "SMTP_OAuthTokenURL : %s/token\nSMTP_OAuthDeviceURL : %s/device\n"
                "%sTIMEOUT : 10\n"
                "SESSION_LOGGING : %s\nSESSION_LOGMODE : 1\nLOGFILE : %s\n"
                % (wine_path(os.path.join(SERVERS, "ca.crt")), ports["smtp_tls"], url, url,
                   provider, wine_path(os.path.join(base, "logs")),
                   wine_path(os.path.join(base, "general.log"))))
    return base


def host(base, *args, stdin=None):
    p = subprocess.run(["wine", EXE, "--base", base] + list(args), input=stdin,
                       capture_output=True, timeout=240)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1").replace("\r\n", "\n")


def loopback(port, target):
    """A request of our own to the sign-in's listener: (status, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", target)
    r = c.getresponse()
    return r.status, r.read().decode()


def browser_login(base, *args, forge=True):
    """oauth login with this script as the browser: (exit code, output, page)."""
    p = subprocess.Popen(["wine", EXE, "--base", base, "oauth", "login"] + list(args),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, page = [], ""
    for raw in p.stdout:
        line = raw.decode("latin-1").rstrip("\r\n")
        lines.append(line)
        m = re.match(r"oauth: waiting up to \d+ s for the browser to come back to "
                     r"http://127\.0\.0\.1:(\d+)/$", line)
        if not m:
            continue
        port, address = int(m.group(1)), lines[-2]
        if forge:
            status, _ = loopback(port, "/?code=forged&state=not-this-one")
            check(status == 400, "a redirect with another state is refused (%d)" % status)
            status, _ = loopback(port, "/favicon.ico")
            check(status == 404, "a stray request is answered 404 (%d)" % status)
        # the authorization endpoint redirects to the listener; urllib follows
        with urllib.request.urlopen(address, context=CTX, timeout=60) as r:
            page = r.read().decode()
        break
    rest = p.stdout.read().decode("latin-1")
    code = p.wait(timeout=120)
    return code, "\n".join(lines) + "\n" + rest.replace("\r\n", "\n"), page


def ini_value(base, key):
    text = open(os.path.join(base, "CORVANE.INI"), encoding="latin-1").read()
    m = re.findall(r"(?im)^%s\s*:\s*(.*?)\s*$" % re.escape(key), text)
    return m[-1] if m else None


endpoint("/control", b"reset=1&rotate=1")

# The sign-in.
base = make_base("login", "token")
code, out = host(base, "oauth", "login")
print(out, end="")
check(code == 0, "oauth login exits 0 (got %d)" % code)
check("open https://127.0.0.1:%s/activate and enter the code CVTE-STCD" % ports["token"] in out,
      "the address and the user code are shown")
check("waiting for the sign-in" in out, "authorization_pending is waited out")
check("poll more slowly: every 6 s" in out, "slow_down adds 5 s to the interval")
check("signed in; the refresh token is stored protected" in out, "the sign-in is reported")
stats = endpoint("/stats")
print("oauth: endpoint counters:", {k: stats[k] for k in ("device", "device_code", "too_fast")})
check(stats["device"] == 1 and stats["device_code"] == 3, "one authorization, three polls")
check(stats["too_fast"] == 0, "no poll came sooner than the interval")
stored = ini_value(base, "SMTP_OAuthRefreshToken") or ""
check(stored.startswith("DPAPI:"), "the refresh token is stored protected")
check(ini_value(base, "SMTP_OAuth") == "refresh_token", "SMTP_OAuth names the refresh token")
check(ini_value(base, "Host") == "127.0.0.1", "the other keys stay")

# A relay with the stored token; the endpoint rotates it, the new one is stored.
code, out = host(base, "submit", "--from", "ann@example.org", "--to", "bob@example.com",
                 stdin=b"Subject: oauth e2e\r\n\r\nHello.\r\n")
check(code == 0, "submit: %s" % out)
code, out = host(base, "run", "--headless", "--until-idle")
check(code == 0 and "1 job(s) delivered" in out, "relayed with the refresh token: %s" % out)
stats = endpoint("/stats")
check(stats["refresh_token"] == 1, "one refresh-token grant for the walk")
rotated = ini_value(base, "SMTP_OAuthRefreshToken") or ""
check(rotated.startswith("DPAPI:") and rotated != stored, "the rotated refresh token is stored")

# A token endpoint whose certificate no trusted authority issued.
bad = make_base("untrusted", "untrusted")
code, out = host(bad, "oauth", "login")
print(out, end="")
check(code == 1, "an untrusted endpoint fails the login (got %d)" % code)
check("certificate not issued by a trusted authority" in out, "the refusal says why")

# Google refuses the device flow for its mail scope; its preset signs in
# through the browser.
google = make_base("google", "token", google=True)
code, out = host(google, "oauth", "login", "--device")
print(out, end="")
check(code == 1 and "invalid_scope" in out and "run oauth login --browser" in out,
      "the device flow for the mail scope is refused, saying what to do (exit %d)" % code)
code, out, page = browser_login(google, "--no-open")
print(out, end="")
check(code == 0, "the browser sign-in exits 0 (got %d)" % code)
check("a redirect whose state is not this sign-in's was refused" in out, "the forged one is named")
check("signed in; the refresh token is stored protected" in out, "the browser sign-in is reported")
check("Signed in" in page, "the browser is told: %r" % page)
stats = endpoint("/stats")
asked = stats["last_authorize"]
print("oauth: endpoint counters:", {k: stats[k] for k in (
    "authorize", "authorization_code", "pkce_refused", "device_refused")})
print("oauth: the authorization request asked for:", {k: asked.get(k) for k in (
    "scope", "code_challenge_method", "access_type", "prompt", "redirect_uri")})
check(stats["authorize"] == 1 and stats["authorization_code"] == 1, "one sign-in, one exchange")
check(stats["pkce_refused"] == 0, "the verifier matched the challenge")
check(asked.get("scope") == "https://mail.google.com/" and asked.get("access_type") == "offline",
      "Google's scope, offline")
stored = ini_value(google, "SMTP_OAuthRefreshToken") or ""
check(stored.startswith("DPAPI:"), "the browser's refresh token is stored protected")
check(ini_value(google, "SMTP_OAuth") == "refresh_token", "SMTP_OAuth names it")
code, out = host(google, "submit", "--from", "ann@example.org", "--to", "bob@example.com",
                 stdin=b"Subject: oauth browser e2e\r\n\r\nHello.\r\n")
code, out = host(google, "run", "--headless", "--until-idle")
check(code == 0 and "1 job(s) delivered" in out, "relayed with the browser's token: %s" % out)

# A sign-in the user declines in the browser.
endpoint("/control", b"decline=1")
declined = make_base("declined", "token", google=True)
code, out, page = browser_login(declined, "--browser", "--no-open", forge=False)
print(out, end="")
endpoint("/control", b"decline=0")
check(code == 1 and "the sign-in was declined" in out, "a declined sign-in exits 1 (%d)" % code)
check(ini_value(declined, "SMTP_OAuthRefreshToken") is None, "nothing stored when declined")

# Client credentials with a certificate instead of a secret.
def cert_base(name, pfx, password, thumbprint=None):
    b = make_base(name, "token")
    with open(os.path.join(b, "CORVANE.INI"), "a") as f:
        f.write("SMTP_OAuth : client_credentials\n")
        if thumbprint:
            f.write("SMTP_OAuthCertificate : %s\n" % thumbprint)
        else:
            shutil.copy(os.path.join(SERVERS, pfx), os.path.join(b, "relay.pfx"))
            f.write("SMTP_OAuthCertificate : relay.pfx\n"
                    "SMTP_OAuthCertificatePassword : %s\n" % password)
    code, out = host(b, "submit", "--from", "ann@example.org", "--to", "bob@example.com",
                     stdin=b"Subject: oauth certificate e2e\r\n\r\nHello.\r\n")
    check(code == 0, "submit: %s" % out)
    if not thumbprint:
        code, out = host(b, "protect")
        print(out, end="")
        check(code == 0 and "SMTP_OAuthCertificatePassword was plain" in out, "protect: %s" % out)
    return b


def general_log(b):
    return open(os.path.join(b, "general.log"), encoding="latin-1").read()


cert = cert_base("certificate", "client.pfx", "cv-pfx-Pw9")
code, out = host(cert, "check")
print(out, end="")
check(code == 0 and re.search(r"^Login: accepted with (OAUTHBEARER|XOAUTH2) as relay@cv\.example$",
                              out, re.M), "check logs in with the certificate's assertion")
code, out = host(cert, "run", "--headless", "--until-idle")
print(out, end="")
stats = endpoint("/stats")
print("oauth: endpoint counters:", {k: stats[k] for k in ("assertion_ok", "assertion_refused")})
print("oauth: the assertion the endpoint verified:", json.dumps(stats["last_assertion"]))
check(code == 0 and "1 job(s) delivered" in out, "relayed with a certificate's assertion")
check(stats["assertion_ok"] == 2 and stats["assertion_refused"] == 0,
      "an assertion for check and one for the walk, verified")
# The same certificate from the user's personal store, named by its thumbprint.
fingerprint = subprocess.run(["openssl", "x509", "-in", os.path.join(SERVERS, "client.crt"),
                              "-noout", "-fingerprint", "-sha1"],
                             capture_output=True, text=True).stdout.strip().split("=")[1]
STORE = os.path.join(BIN, "cert_store.exe")
p = subprocess.run(["wine", STORE, "add", wine_path(os.path.join(SERVERS, "client.pfx")), "cv-pfx-Pw9"],
                   capture_output=True)
check(p.returncode == 0, "the client certificate is put into the user's store")
stored_cert = cert_base("certificate-store", None, None, thumbprint=fingerprint)
code, out = host(stored_cert, "run", "--headless", "--until-idle")
print(out, end="")
subprocess.run(["wine", STORE, "remove", fingerprint.replace(":", "")], capture_output=True)
check(code == 0 and "1 job(s) delivered" in out,
      "relayed with the store's certificate %s: %s" % (fingerprint, out))
check(endpoint("/stats")["assertion_ok"] == 3, "its assertion verified too")

stranger = cert_base("stranger", "stranger.pfx", "cv-pfx-Pw9")
code, out = host(stranger, "run", "--headless", "--until-idle")
print(general_log(stranger), end="")
check(code == 1 and re.search(r"refused \(HTTP 401\): invalid_client: .*x5t", general_log(stranger)),
      "a certificate the endpoint does not know is refused (exit %d)" % code)
check(endpoint("/stats")["assertion_refused"] == 1, "the endpoint refused it")
code, out = host(stored_cert, "submit", "--from", "ann@example.org", "--to", "bob@example.com",
                 stdin=b"Subject: gone\r\n\r\nHello.\r\n")
code, out = host(stored_cert, "run", "--headless", "--until-idle")
check(code == 1 and "no certificate with the thumbprint %s in the personal store" % fingerprint
      in general_log(stored_cert), "a thumbprint the stores do not hold is named (exit %d)" % code)
wrong = cert_base("wrong-password", "client.pfx", "not-the-password")
code, out = host(wrong, "run", "--headless", "--until-idle")
print(general_log(wrong), end="")
check(code == 1 and "relay.pfx cannot be opened with its password" in general_log(wrong),
      "a wrong PFX password is named (exit %d)" % code)

# check logs in as the walk would: a token the server refuses (535) and a
# mistyped client id (the endpoint answers 401) both make it exit 1.
refused = make_base("check-refused-token", "token")
with open(os.path.join(refused, "CORVANE.INI"), "a") as f:
    f.write("SMTP_OAuth : command\nSMTP_OAuthTokenCommand : \"%s\" print not-a-current-token\n"
            % wine_path(os.path.join(BIN, "token_cmd.exe")))
code, out = host(refused, "check")
print(out, end="")
check(code == 1 and re.search(r"^Login: refused with (OAUTHBEARER|XOAUTH2) as relay@cv\.example: "
                              r".*535", out, re.M) and "would not work" in out,
      "check with a token the server refuses exits 1 (got %d)" % code)
mistyped = make_base("check-mistyped-client", "token")
ini = os.path.join(mistyped, "CORVANE.INI")
text = open(ini).read().replace("SMTP_OAuthClientID : cv-client", "SMTP_OAuthClientID : cv-clinet")
with open(ini, "w") as f:
    f.write(text + "SMTP_OAuth : client_credentials\nSMTP_OAuthClientSecret : cv-client-secret-Q7x\n")
code, out = host(mistyped, "protect")
check(code == 0, "protect: %s" % out)
code, out = host(mistyped, "check")
print(out, end="")
check(code == 1 and re.search(r"^Login: refused with (OAUTHBEARER|XOAUTH2) as relay@cv\.example: "
                              r".*401", out, re.M) and "would not work" in out,
      "check with a client id the endpoint does not know exits 1 (got %d)" % code)
check("SMTP_Password is empty" not in out, "a token source is a login")

# No token or secret in any file of the base directories.
secrets = [s for s in open(os.path.join(SERVERS, "secrets")).read().split() if len(s) >= 6]
checked = 0
for b in (base, bad, google, declined, cert, stored_cert, stranger, wrong, refused, mistyped):
    for root, _, files in os.walk(b):
        for name in files:
            data = open(os.path.join(root, name), "rb").read().decode("latin-1")
            checked += 1
            for s in secrets:
                check(s not in data, "%s found in %s" % (s, os.path.join(root, name)))
print("oauth: %d files searched for %d tokens and secrets" % (checked, len(secrets)))

if failures:
    sys.exit(1)
print("oauth login end to end: all checks passed")
