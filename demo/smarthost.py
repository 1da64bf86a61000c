#!/usr/bin/env python3
"""smarthost.py - a small SMTP server on loopback that stores every message
it receives, for the demo and the host's end-to-end test.

usage: smarthost.py FOLDER PORTFILE [--reject-rcpt ADDR ...] [--defer-rcpt ADDR ...]
                   [--tls CERTFILE KEYFILE] [--slow-data SECONDS]

Listens on 127.0.0.1 on a port the system picks, writes "PORT PID" into
PORTFILE once it accepts connections, and writes each message to
FOLDER/NNNN.eml: "X-Envelope-From:" and one "X-Envelope-To:" per recipient,
then the data exactly as received.  Recipients named with --reject-rcpt get
550, those named with --defer-rcpt get 450.  With --tls every connection
is TLS from the start, with that certificate.  With --slow-data the reply
to each message's data comes that many seconds late, and "data from
SENDER" is printed on standard output when the data has arrived.  Stop it
with SIGTERM.
"""
import asyncio
import os
import signal
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, folder, reject, defer, slow=0.0):
        self.folder = folder
        self.slow = slow
        self.reject = {a.lower() for a in reject}
        self.defer = {a.lower() for a in defer}
        self.count = len([n for n in os.listdir(folder) if n.endswith(".eml")])

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.reject:
            return "550 5.1.1 no such user here"
        if address.lower() in self.defer:
            return "450 4.2.1 mailbox busy, try later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.slow:
            print("data from %s at %.3f" % (envelope.mail_from, time.time()), flush=True)
            await asyncio.sleep(self.slow)
        self.count += 1
        # The server library keeps the null path as "<>" itself.
        sender = "" if envelope.mail_from in ("<>", "") else envelope.mail_from
        head = "X-Envelope-From: <%s>\r\n" % sender
        for r in envelope.rcpt_tos:
            head += "X-Envelope-To: <%s>\r\n" % r
        path = os.path.join(self.folder, "%04d.eml" % self.count)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(head.encode("ascii") + envelope.original_content)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        return "250 2.0.0 stored as %04d" % self.count


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder, portfile = sys.argv[1], sys.argv[2]
    reject, defer = [], []
    context = None
    slow = 0.0
    args = sys.argv[3:]
    while args:
        opt = args.pop(0)
        if opt == "--reject-rcpt" and args:
            reject.append(args.pop(0))
        elif opt == "--defer-rcpt" and args:
            defer.append(args.pop(0))
        elif opt == "--slow-data" and args:
            slow = float(args.pop(0))
        elif opt == "--tls" and len(args) >= 2:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(args.pop(0), args.pop(0))
        else:
            sys.exit("unknown option " + opt)
    os.makedirs(folder, exist_ok=True)
    store = Store(folder, reject, defer, slow)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(store, hostname="smarthost.test", decode_data=False),
                           "127.0.0.1", 0, ssl=context))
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
