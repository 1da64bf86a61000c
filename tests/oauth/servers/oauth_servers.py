#!/usr/bin/python3
"""oauth_servers.py DIR - a token endpoint and SMTP servers for the OAuth tests.

One process, so that the SMTP servers know which access token is current.
Listeners on ephemeral ports of 127.0.0.1, written as "role=port" lines to
DIR/ports once all listen:
  token      HTTPS (DIR/server.crt from the test CA DIR/ca.crt): the token
             endpoint POST /token (client_credentials, refresh_token, the
             device_code grant and the authorization_code grant with its
             PKCE check), POST /device (device authorization, refused for
             the scope https://mail.google.com/ as Google does), GET
             /authorize (the browser's sign-in: redirects to the loopback
             redirect_uri with a code, or access_denied); client_credentials
             take the client secret or a client assertion (RFC 7523) signed
             with DIR/client.key, whose signature is checked with openssl
             against DIR/client.crt; POST /control
             (test settings), POST /stats (counters as JSON)
  untrusted  the same endpoint with a certificate of an unknown authority
  smtp_tls   SMTP, STARTTLS; after it AUTH OAUTHBEARER XOAUTH2 PLAIN LOGIN
  smtp_clear SMTP without STARTTLS; AUTH OAUTHBEARER XOAUTH2 PLAIN LOGIN
  smtp_xo    SMTP without STARTTLS; AUTH LOGIN XOAUTH2 only
An SMTP server takes a bearer token only while it is the current one: the
newest access token issued, not expired, not revoked.  A refused token gets
the JSON error challenge before the 535.  Every issued token and secret is
appended to DIR/secrets (for the tests' search of their own files), every
AUTH attempt to DIR/auth.log as "MECHANISM user ok|refused".

Control (form fields): lifetime=SECONDS for the next tokens; rotate=0|1;
revoke=1 (the current access token stops being accepted); reset=1
(counters, tokens and settings back to the start); slow=SECONDS (the next
token answer waits that long); decline=1 (the next sign-ins in the browser
are declined).
"""
import asyncio
import base64
import hashlib
import json
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

CLIENT_ID = "cv-client"
CLIENT_SECRET = "cv-client-secret-Q7x"
ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
USER = "relay@cv.example"
PASSWORD = b"cv-password-1"
FIRST_REFRESH = "rt-first-Z3k9"
DIRECTORY = "."


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.lifetime = 3600
        self.rotate = False
        self.slow = 0
        self.current = None  # (token, expires_at)
        self.revoked = set()
        self.refresh = FIRST_REFRESH
        self.counts = {"token": 0, "client_credentials": 0, "refresh_token": 0,
                       "device_code": 0, "device": 0, "too_fast": 0, "auth_ok": 0,
                       "auth_refused": 0, "authorize": 0, "authorization_code": 0,
                       "pkce_refused": 0, "device_refused": 0, "assertion_ok": 0,
                       "assertion_refused": 0}
        self.jtis = set()
        self.last_assertion = {}
        self.devices = {}  # device_code -> {"polls": n, "last": t, "interval": s}
        self.codes = {}  # authorization code -> what the authorize request carried
        self.decline = False
        self.last_authorize = {}

    def note_secret(self, text):
        with open(os.path.join(DIRECTORY, "secrets"), "a") as f:
            f.write(text + "\n")

    def issue(self):
        token = "at-" + secrets.token_hex(12)
        self.current = (token, time.time() + self.lifetime)
        self.note_secret(token)
        return token

    def valid(self, token):
        with self.lock:
            return (self.current is not None and token == self.current[0]
                    and time.time() < self.current[1] and token not in self.revoked)


STATE = State()


def answer(handler, status, body):
    data = json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Cache-Control", "no-store")
    handler.end_headers()
    handler.wfile.write(data)


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def assertion_refusal(jwt, audience):
    """Why the client assertion jwt is not good for audience; None when it is."""
    parts = jwt.split(".")
    if len(parts) != 3:
        return "not a JWT of three parts"
    try:
        header, claims = json.loads(unb64url(parts[0])), json.loads(unb64url(parts[1]))
        signature = unb64url(parts[2])
    except ValueError:
        return "a part is not base64url JSON"
    STATE.last_assertion = {"header": header, "claims": claims}
    der = ssl.PEM_cert_to_DER_cert(open(os.path.join(DIRECTORY, "client.crt")).read())
    x5t = base64.urlsafe_b64encode(hashlib.sha1(der).digest()).rstrip(b"=").decode()
    now = time.time()
    if header.get("alg") != "RS256" or header.get("x5t") != x5t:
        return "header %r: not RS256 with the registered certificate's x5t" % header
    if claims.get("aud") != audience:
        return "aud %r is not %r" % (claims.get("aud"), audience)
    if claims.get("iss") != CLIENT_ID or claims.get("sub") != CLIENT_ID:
        return "iss and sub must be the client id"
    if not claims.get("jti") or claims["jti"] in STATE.jtis:
        return "jti missing or used before"
    nbf, exp = claims.get("nbf"), claims.get("exp")
    if (not isinstance(nbf, int) or not isinstance(exp, int) or nbf > now + 60 or exp <= now
            or exp - nbf > 3600):
        return "nbf %r / exp %r do not hold now" % (nbf, exp)
    with tempfile.TemporaryDirectory() as tmp:
        signed, sig = os.path.join(tmp, "signed"), os.path.join(tmp, "sig")
        with open(signed, "w") as f:
            f.write(parts[0] + "." + parts[1])
        with open(sig, "wb") as f:
            f.write(signature)
        p = subprocess.run(["openssl", "dgst", "-sha256", "-verify",
                            os.path.join(DIRECTORY, "client.pub"), "-signature", sig, signed],
                           capture_output=True)
    if p.returncode != 0:
        return "the RS256 signature does not verify"
    STATE.jtis.add(claims["jti"])
    return None


def token_grant(form, audience):
    """The answer (status, JSON) to a POST /token at audience."""
    s = STATE
    grant = form.get("grant_type", "")
    s.counts["token"] += 1
    if form.get("client_id") != CLIENT_ID:
        return 401, {"error": "invalid_client", "error_description": "unknown client"}
    if grant == "client_credentials":
        s.counts["client_credentials"] += 1
        if "client_assertion" in form or "client_assertion_type" in form:
            why = ("client_assertion_type is not jwt-bearer"
                   if form.get("client_assertion_type") != ASSERTION_TYPE or "client_secret" in form
                   else assertion_refusal(form.get("client_assertion", ""), audience))
            if why:
                s.counts["assertion_refused"] += 1
                return 401, {"error": "invalid_client", "error_description": why}
            s.counts["assertion_ok"] += 1
            return 200, {"access_token": s.issue(), "token_type": "Bearer",
                         "expires_in": s.lifetime}
        if form.get("client_secret") != CLIENT_SECRET:
            return 401, {"error": "invalid_client", "error_description": "bad client secret"}
        return 200, {"access_token": s.issue(), "token_type": "Bearer",
                     "expires_in": s.lifetime}
    if grant == "refresh_token":
        s.counts["refresh_token"] += 1
        if form.get("refresh_token") != s.refresh:
            return 400, {"error": "invalid_grant", "error_description": "refresh token unknown"}
        body = {"access_token": s.issue(), "token_type": "Bearer",
                "expires_in": str(s.lifetime)}  # quoted, as some providers do
        if s.rotate:
            s.refresh = "rt-" + secrets.token_hex(10)
            s.note_secret(s.refresh)
            body["refresh_token"] = s.refresh
        return 200, body
    if grant == "urn:ietf:params:oauth:grant-type:device_code":
        s.counts["device_code"] += 1
        d = s.devices.get(form.get("device_code", ""))
        if d is None:
            return 400, {"error": "invalid_grant"}
        now = time.time()
        # a poll sooner than the interval allows is answered slow_down
        if d["last"] and now - d["last"] < d["interval"] - 0.2:
            s.counts["too_fast"] += 1
            d["last"] = now
            d["interval"] += 5
            return 400, {"error": "slow_down"}
        d["last"] = now
        d["polls"] += 1
        if time.time() > d["expires"]:
            return 400, {"error": "expired_token"}
        if d["polls"] == 1:
            return 400, {"error": "authorization_pending",
                         "error_description": "the user has not signed in yet"}
        if d["polls"] == 2:
            d["interval"] += 5
            return 400, {"error": "slow_down"}
        if d.get("deny"):
            return 400, {"error": "access_denied"}
        s.refresh = "rt-" + secrets.token_hex(10)
        s.note_secret(s.refresh)
        return 200, {"access_token": s.issue(), "refresh_token": s.refresh,
                     "token_type": "Bearer", "expires_in": s.lifetime}
    if grant == "authorization_code":
        s.counts["authorization_code"] += 1
        c = s.codes.pop(form.get("code", ""), None)  # a code is good once
        if c is None or c["client_id"] != form.get("client_id"):
            return 400, {"error": "invalid_grant", "error_description": "code unknown or used"}
        if c["redirect_uri"] != form.get("redirect_uri"):
            return 400, {"error": "invalid_grant", "error_description": "redirect_uri differs"}
        verifier = form.get("code_verifier", "")
        digest = hashlib.sha256(verifier.encode()).digest()
        if (not 43 <= len(verifier) <= 128
                or base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != c["challenge"]):
            s.counts["pkce_refused"] += 1
            return 400, {"error": "invalid_grant", "error_description": "PKCE verification failed"}
        s.refresh = "rt-" + secrets.token_hex(10)
        s.note_secret(s.refresh)
        return 200, {"access_token": s.issue(), "refresh_token": s.refresh,
                     "token_type": "Bearer", "expires_in": s.lifetime}
    return 400, {"error": "unsupported_grant_type"}


def authorize(query):
    """The browser's GET /authorize: (status, headers, JSON body)."""
    s = STATE
    s.counts["authorize"] += 1
    s.last_authorize = query
    uri = query.get("redirect_uri", "")
    parsed = urllib.parse.urlsplit(uri)
    # only a loopback redirect, and only an S256 challenge
    if (query.get("client_id") != CLIENT_ID or parsed.scheme != "http"
            or parsed.hostname != "127.0.0.1" or not parsed.port):
        return 400, {}, {"error": "invalid_request", "error_description": "redirect_uri"}
    if (query.get("response_type") != "code" or query.get("code_challenge_method") != "S256"
            or len(query.get("code_challenge", "")) != 43):
        return 400, {}, {"error": "invalid_request", "error_description": "PKCE S256 required"}
    back = {"state": query.get("state", "")}
    if s.decline:
        back["error"] = "access_denied"
    else:
        code = "ac-" + secrets.token_hex(10)
        s.note_secret(code)
        s.codes[code] = {"client_id": CLIENT_ID, "redirect_uri": uri,
                         "challenge": query["code_challenge"]}
        back["code"] = code
    return 302, {"Location": uri + "?" + urllib.parse.urlencode(back)}, {}


class TokenHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        form = {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
        s = STATE
        if self.path == "/control":
            with s.lock:
                if form.get("reset") == "1":
                    s.reset()
                if "lifetime" in form:
                    s.lifetime = int(form["lifetime"])
                if "rotate" in form:
                    s.rotate = form["rotate"] == "1"
                if "slow" in form:
                    s.slow = int(form["slow"])
                if form.get("revoke") == "1" and s.current:
                    s.revoked.add(s.current[0])
                if form.get("deny") == "1":
                    for d in s.devices.values():
                        d["deny"] = True
                if "decline" in form:
                    s.decline = form["decline"] == "1"
            return answer(self, 200, {"ok": True})
        if self.path == "/stats":
            with s.lock:
                return answer(self, 200, dict(s.counts, refresh=s.refresh,
                                              last_authorize=s.last_authorize,
                                              last_assertion=s.last_assertion))
        if self.path == "/device":
            with s.lock:
                s.counts["device"] += 1
                if form.get("client_id") != CLIENT_ID:
                    return answer(self, 400, {"error": "invalid_client"})
                if "https://mail.google.com/" in form.get("scope", "").split():
                    s.counts["device_refused"] += 1
                    return answer(self, 400, {"error": "invalid_scope", "error_description":
                                              "Not authorized to request the scopes: "
                                              "[https://mail.google.com/]"})
                code = "dc-" + secrets.token_hex(8)
                s.devices[code] = {"polls": 0, "last": 0, "interval": 1,
                                   "expires": time.time() + 120}
                s.note_secret(code)
            port = self.server.server_address[1]
            return answer(self, 200, {
                "device_code": code, "user_code": "CVTE-STCD",
                "verification_uri": "https://127.0.0.1:%d/activate" % port,
                "expires_in": 120, "interval": 1})
        if self.path == "/token":
            with s.lock:
                slow = s.slow
                s.slow = 0
            if slow:
                time.sleep(slow)
            audience = "https://127.0.0.1:%d/token" % self.server.server_address[1]
            with s.lock:
                status, body = token_grant(form, audience)
            return answer(self, status, body)
        answer(self, 404, {"error": "not_found"})

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path != "/authorize":
            return answer(self, 404, {"error": "not_found"})
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query).items()}
        with STATE.lock:
            status, headers, body = authorize(query)
        data = json.dumps(body).encode()
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def serve_https(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), TokenHandler)
    httpd.daemon_threads = True
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd.server_address[1]


def note_attempt(mechanism, user, ok):
    with STATE.lock:
        STATE.counts["auth_ok" if ok else "auth_refused"] += 1
    with open(os.path.join(DIRECTORY, "auth.log"), "a") as f:
        f.write("%s %s %s\n" % (mechanism, user, "ok" if ok else "refused"))


def bearer_of(text):
    """The token after "auth=Bearer " in a ^A-separated list, or None."""
    for part in text.split("\x01"):
        if part.startswith("auth=Bearer "):
            return part[len("auth=Bearer "):]
    return None


class Handler:
    async def _bearer(self, server, args, mechanism):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            text = base64.b64decode(args[1], validate=True).decode()
        except Exception:
            return AuthResult(success=False, handled=False)
        if mechanism == "XOAUTH2":
            user = text.split("\x01", 1)[0][len("user="):] if text.startswith("user=") else ""
            error = {"status": "401", "schemes": "bearer", "scope": "https://mail.google.com/"}
        else:
            head = text.split("\x01", 1)[0]
            user = head[len("n,a="):-1] if head.startswith("n,a=") and head.endswith(",") else ""
            error = {"status": "invalid_token", "scope": "smtp"}
        token = bearer_of(text)
        ok = user == USER and token is not None and STATE.valid(token)
        note_attempt(mechanism, user, ok)
        if not ok:
            # the error challenge; the client's answer ends the exchange
            await server.challenge_auth(json.dumps(error))
            return AuthResult(success=False, handled=False)
        server.session.cv_mechanism = mechanism
        return AuthResult(success=True, handled=False, auth_data=LoginPassword(user.encode(), b""))

    async def auth_XOAUTH2(self, server, args):
        return await self._bearer(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self._bearer(server, args, "OAUTHBEARER")

    async def handle_DATA(self, server, session, envelope):
        mech = getattr(session, "cv_mechanism", "none") if session.authenticated else "none"
        with open(os.path.join(DIRECTORY, "smtp.log"), "a") as f:
            f.write("%s %s %s\n" % (mech, envelope.mail_from, ",".join(envelope.rcpt_tos)))
        return "250 OK queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode()
          and auth_data.password == PASSWORD)
    session.cv_mechanism = mechanism
    note_attempt(mechanism, auth_data.login.decode() if ok else "?", ok)
    return AuthResult(success=ok, handled=False)


async def main(directory):
    global DIRECTORY
    DIRECTORY = directory
    ports = {
        "token": serve_https(os.path.join(directory, "server.crt"),
                             os.path.join(directory, "server.key")),
        "untrusted": serve_https(os.path.join(directory, "untrusted.crt"),
                                 os.path.join(directory, "untrusted.key")),
    }
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(directory, "server.crt"),
                            os.path.join(directory, "server.key"))
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    handler = Handler()
    loop = asyncio.get_running_loop()

    def factory(tls, exclude=()):
        return lambda: SMTP(handler, hostname="cvtest.invalid", tls_context=tls,
                            auth_require_tls=tls is not None, authenticator=authenticator,
                            auth_exclude_mechanism=["CRAM-MD5"] + list(exclude))

    for role, f in (("smtp_tls", factory(context)), ("smtp_clear", factory(None)),
                    ("smtp_xo", factory(None, ["PLAIN", "OAUTHBEARER"]))):
        server = await loop.create_server(f, "127.0.0.1", 0)
        ports[role] = server.sockets[0].getsockname()[1]
    tmp = os.path.join(directory, "ports.tmp")
    with open(tmp, "w") as f:
        for role, port in ports.items():
            f.write("%s=%d\n" % (role, port))
    os.rename(tmp, os.path.join(directory, "ports"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    with open(os.path.join(sys.argv[1], "secrets"), "a") as f:
        f.write("\n".join([CLIENT_SECRET, FIRST_REFRESH, PASSWORD.decode(), "cv-pfx-Pw9"]) + "\n")
    asyncio.run(main(sys.argv[1]))
