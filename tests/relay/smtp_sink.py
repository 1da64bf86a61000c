#!/usr/bin/python3
"""A real SMTP server for the relay tests: aiosmtpd on 127.0.0.1 and an
ephemeral port.  Each message it accepts is written to DIR/NNN.eml as the
envelope (the MAIL FROM address with its parameters, then each RCPT TO
address, one per line), an empty line, and the data exactly as received
after dot-unstuffing.  The port goes to DIR/port once the server listens."""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


class Keeper:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        sender = envelope.mail_from
        if not sender.startswith("<"):
            sender = "<" + sender + ">"  # the null sender comes as "<>"
        head = "MAIL FROM:%s%s\r\n" % (
            sender,
            "".join(" " + o for o in envelope.mail_options),
        )
        for r in envelope.rcpt_tos:
            head += "RCPT TO:<%s>\r\n" % r
        path = os.path.join(self.folder, "%03d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode() + b"\r\n" + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


async def main(folder):
    keeper = Keeper(folder)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(keeper, hostname="sink.test", decode_data=False),
        host="127.0.0.1",
        port=0,
    )
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
