#!/usr/bin/env python3
"""provider.py - a loopback smart host that keeps the rules the big
providers publish, for the sending-policy tests and the pacing benchmark.

usage: provider.py FOLDER PORTFILE [options]

  --per-minute N      at most N messages in any 60 s per login (the excess
                      is answered "432 4.3.2 ... sender thread limit exceeded"
                      at the end of data, and counted as a violation)
  --rcpts-per-day N   at most N recipients per login in a day (the excess:
                      "554 5.2.0 ... SubmissionQuotaExceededException")
  --login USER:PASS   AUTH PLAIN/LOGIN with these credentials; MAIL before
                      it is "530 5.7.57 Client not authenticated to send mail"
  --send-as ADDR      MAIL FROM and the From: header must be ADDR (the
                      signed-in mailbox): "550 5.7.60 ... send as this
                      sender" to MAIL, "554 5.2.252 SendAsDenied" after data
  --message-id        a message without a Message-ID header is refused
                      ("550 5.7.1 ... missing a valid Message-ID")
  --starttls CERT KEY offer STARTTLS with this certificate, and demand it
                      ("530 5.7.0 Must issue a STARTTLS command first")
  --broken-tls        offer STARTTLS, answer 220, then talk in the clear
                      (no handshake can succeed)
  --script FILE       replies by command, one "COMMAND N REPLY" per line:
                      the Nth MAIL, RCPT or DATA-end (counted from 1, "*"
                      every one) is answered REPLY instead
  --greeting REPLY    the greeting (e.g. "421 4.7.0 try later") and close

Listens on 127.0.0.1 on a port the system picks and writes "PORT PID" into
PORTFILE.  FOLDER/log.jsonl gets one line per message taken or refused:
{"t": seconds, "event": "taken"|"refused", "from": ..., "header_from": ...,
"reply_to": ..., "rcpts": n, "reply": ...}; taken messages are stored as
FOLDER/NNNN.eml.  Stop it with SIGTERM.
"""
import asyncio
import collections
import json
import os
import re
import signal
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Provider:
    def __init__(self, folder, opts):
        self.folder = folder
        self.opts = opts
        self.sent = collections.defaultdict(collections.deque)  # login -> send times
        self.rcpts = collections.defaultdict(list)  # login -> (time, n)
        self.counts = collections.Counter()
        self.script = opts.get("script", [])
        self.count = 0
        self.log = open(os.path.join(folder, "log.jsonl"), "a", buffering=1)

    def note(self, event, envelope, reply, **extra):
        rec = {"t": round(time.time(), 3), "event": event, "from": envelope.mail_from,
               "rcpts": len(envelope.rcpt_tos), "reply": reply}
        rec.update(extra)
        self.log.write(json.dumps(rec) + "\n")

    def scripted(self, command):
        self.counts[command] += 1
        for cmd, n, reply in self.script:
            if cmd == command and (n == "*" or int(n) == self.counts[command]):
                return reply
        return None

    def login_of(self, session):
        return str(session.auth_data) if session.authenticated else "-"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        r = self.scripted("MAIL")
        if r:
            return r
        if "login" in self.opts and not session.authenticated:
            return "530 5.7.57 Client not authenticated to send mail."
        want = self.opts.get("send_as")
        if want and address.lower() != want.lower():
            return "550 5.7.60 SMTP; Client does not have permissions to send as this sender"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 Sender OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        r = self.scripted("RCPT")
        if r:
            return r
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 Recipient OK"

    async def handle_DATA(self, server, session, envelope):
        now = time.time()
        head = envelope.original_content.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        fields = {}
        for m in re.finditer(r"^([A-Za-z-]+):[ \t]*(.*(?:\r\n[ \t].*)*)", head, re.M):
            fields.setdefault(m.group(1).lower(), m.group(2).strip())
        info = {"header_from": fields.get("from", ""), "reply_to": fields.get("reply-to", "")}
        reply = self.scripted("DATA")
        login = self.login_of(session)
        if not reply:
            want = self.opts.get("send_as")
            if want and want.lower() not in fields.get("from", "").lower():
                reply = ("554 5.2.252 SendAsDenied; %s not allowed to send as %s; "
                         "STOREDRV.Submission.Exception:SendAsDeniedException" %
                         (want, fields.get("from", "")))
        if not reply and self.opts.get("message_id") and "message-id" not in fields:
            reply = "550 5.7.1 Messages missing a valid Message-ID header are not accepted."
        if not reply and "per_minute" in self.opts:
            q = self.sent[login]
            while q and now - q[0] >= 60:
                q.popleft()
            if len(q) >= self.opts["per_minute"]:
                reply = "432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded"
                info["violation"] = "per-minute"
        if not reply and "rcpts_per_day" in self.opts:
            day = [(t, n) for t, n in self.rcpts[login] if now - t < 86400]
            self.rcpts[login] = day
            if sum(n for _, n in day) + len(envelope.rcpt_tos) > self.opts["rcpts_per_day"]:
                reply = ("554 5.2.0 STOREDRV.Submission.Exception:"
                         "SubmissionQuotaExceededException; Failed to process message")
                info["violation"] = "per-day"
        if reply:
            self.note("refused", envelope, reply, **info)
            return reply
        self.sent[login].append(now)
        self.rcpts[login].append((now, len(envelope.rcpt_tos)))
        self.count += 1
        path = os.path.join(self.folder, "%04d.eml" % self.count)
        with open(path, "wb") as f:
            f.write(b"X-Envelope-From: <%s>\r\n" % envelope.mail_from.encode())
            for r in envelope.rcpt_tos:
                f.write(b"X-Envelope-To: <%s>\r\n" % r.encode())
            f.write(envelope.original_content)
        self.note("taken", envelope, "250", **info)
        return "250 2.6.0 Queued mail for delivery"


class BrokenTls(SMTP):
    """Offers STARTTLS, agrees, then goes on in the clear."""

    async def smtp_STARTTLS(self, arg):
        await self.push("220 2.0.0 SMTP server ready")
        await self.push("500 this is no TLS handshake")
        self.transport.close()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder, portfile = sys.argv[1], sys.argv[2]
    opts = {}
    args = sys.argv[3:]
    tls = None
    broken = False
    greeting = None
    while args:
        o = args.pop(0)
        if o == "--per-minute":
            opts["per_minute"] = int(args.pop(0))
        elif o == "--rcpts-per-day":
            opts["rcpts_per_day"] = int(args.pop(0))
        elif o == "--login":
            opts["login"] = args.pop(0)
        elif o == "--send-as":
            opts["send_as"] = args.pop(0)
        elif o == "--message-id":
            opts["message_id"] = True
        elif o == "--starttls":
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.minimum_version = ssl.TLSVersion.TLSv1_2
            tls.load_cert_chain(args.pop(0), args.pop(0))
        elif o == "--broken-tls":
            broken = True
        elif o == "--greeting":
            greeting = args.pop(0)
        elif o == "--script":
            script = []
            for line in open(args.pop(0)):
                parts = line.rstrip("\r\n").split(" ", 2)
                if len(parts) == 3 and not line.startswith("#"):
                    script.append((parts[0].upper(), parts[1], parts[2]))
            opts["script"] = script
        else:
            sys.exit("unknown option " + o)
    os.makedirs(folder, exist_ok=True)
    provider = Provider(folder, opts)

    def authenticator(server, session, envelope, mechanism, auth_data):
        user, _, password = opts["login"].partition(":")
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, handled=False, auth_data=user)

    def factory():
        kw = dict(hostname="provider.test", decode_data=False)
        if "login" in opts:
            kw.update(authenticator=authenticator, auth_require_tls=False,
                      auth_exclude_mechanism=["CRAM-MD5"])
        if tls:
            kw.update(tls_context=tls, require_starttls=True)
        if broken:
            # a context only so that STARTTLS is offered; the reply is no handshake
            kw.update(tls_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER))
        return (BrokenTls if broken else SMTP)(provider, **kw)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    async def refuse(reader, writer):
        writer.write(greeting.encode() + b"\r\n")
        await writer.drain()
        writer.close()

    if greeting:
        server = loop.run_until_complete(asyncio.start_server(refuse, "127.0.0.1", 0))
    else:
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    with open(portfile + ".tmp", "w") as f:
        f.write("%d %d\n" % (port, os.getpid()))
    os.replace(portfile + ".tmp", portfile)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
