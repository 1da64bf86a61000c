#!/usr/bin/python3
"""smtp_server.py - a loopback SMTP server for the authentication tests.

Three listeners on ephemeral ports of 127.0.0.1:
  tls    STARTTLS offered; AUTH (PLAIN, LOGIN, CRAM-MD5) only after it
  clear  no STARTTLS; AUTH PLAIN and LOGIN offered in the clear
  swap   STARTTLS and AUTH LOGIN PLAIN before it, no AUTH after it
  direct TLS from the first byte; AUTH PLAIN and LOGIN, no STARTTLS
Writes the four ports in this order to DIR/smtp.ports once all listen.
Every accepted message appends "mechanism user sender recipients" to
DIR/smtp.log, so a test can tell how (and whether) the client logged in;
every AUTH attempt appends "mechanism login" to DIR/auth.log.
"""
import asyncio
import base64
import hashlib
import hmac
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = b"cvuser"
PASSWORD = b"cv-secret-1"
DIRECTORY = "."


def note_attempt(mechanism, login):
    """Every AUTH attempt goes to DIR/auth.log as "mechanism login"."""
    with open(os.path.join(DIRECTORY, "auth.log"), "a") as f:
        f.write("%s %s\n" % (mechanism, login.decode(errors="replace")))


class Handler:
    def __init__(self, directory):
        self.directory = directory

    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%d@cvtest>" % (os.getpid(), id(server))).encode()
        answer = await server.challenge_auth(challenge)
        if answer is None or not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        try:
            user, digest = answer.split(b" ", 1)
        except ValueError:
            return AuthResult(success=False, handled=False)
        note_attempt("CRAM-MD5", user)
        expected = hmac.new(PASSWORD, challenge, hashlib.md5).hexdigest().encode()
        ok = user == USER and hmac.compare_digest(digest, expected)
        server.session.cv_last_mechanism = "CRAM-MD5"
        return AuthResult(success=ok, handled=False,
                          auth_data=LoginPassword(user, b""))

    async def handle_DATA(self, server, session, envelope):
        mech = session.cv_last_mechanism if session.authenticated else "none"
        user = session.login_data.decode() if session.authenticated and session.login_data else "-"
        with open(os.path.join(self.directory, "smtp.log"), "a") as f:
            f.write("%s %s %s %s\n" % (mech, user, envelope.mail_from,
                                       ",".join(envelope.rcpt_tos)))
        return "250 OK queued"


class SwapHandler(Handler):
    """Lists AUTH only on the unencrypted connection."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if session.ssl is None:
            return responses
        return [r for r in responses if not r[4:].upper().startswith("AUTH")]


def authenticator(server, session, envelope, mechanism, auth_data):
    session.cv_last_mechanism = mechanism
    if isinstance(auth_data, LoginPassword):
        note_attempt(mechanism, auth_data.login)
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER
          and auth_data.password == PASSWORD)
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


async def main(directory):
    global DIRECTORY
    DIRECTORY = directory
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(directory, "server.crt"),
                            os.path.join(directory, "server.key"))
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    handler = Handler(directory)
    loop = asyncio.get_running_loop()

    def tls_factory():
        return SMTP(handler, hostname="cvtest.invalid", tls_context=context,
                    auth_require_tls=True, authenticator=authenticator)

    def clear_factory():
        return SMTP(handler, hostname="cvtest.invalid", auth_require_tls=False,
                    auth_exclude_mechanism=["CRAM-MD5"], authenticator=authenticator)

    swap_handler = SwapHandler(directory)

    def swap_factory():
        return SMTP(swap_handler, hostname="cvtest.invalid", tls_context=context,
                    auth_require_tls=False, authenticator=authenticator)

    servers = [await loop.create_server(f, "127.0.0.1", 0)
               for f in (tls_factory, clear_factory, swap_factory)]
    # The encryption is the listener's: the session itself never sees STARTTLS.
    servers.append(await loop.create_server(clear_factory, "127.0.0.1", 0, ssl=context))
    ports = " ".join(str(x.sockets[0].getsockname()[1]) for x in servers) + "\n"
    tmp = os.path.join(directory, "smtp.ports.tmp")
    with open(tmp, "w") as f:
        f.write(ports)
    os.rename(tmp, os.path.join(directory, "smtp.ports"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
