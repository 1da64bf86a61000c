#!/usr/bin/python3
"""A plain SMTP sink for the relay benchmark: a Linux TCP server on
127.0.0.1 and an ephemeral port that answers every command at once and
drops the message data.  Its sockets keep the kernel's delayed ACKs, as
an ordinary server's do.  Prints its port, then, on exit, the
messages and bytes it took.  With the argument "nagle" the sink leaves
Nagle's algorithm on, as a server that never sets TCP_NODELAY does."""
import asyncio
import signal
import socket
import sys

taken = {"messages": 0, "bytes": 0}


async def session(reader, writer):
    # asyncio turns Nagle off; an ordinary server leaves it on
    if NAGLE:
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
    writer.write(b"220 sink.test ready\r\n")
    await writer.drain()
    while True:
        line = await reader.readline()
        if not line:
            break
        word = line[:4].upper()
        if word == b"EHLO":
            writer.write(b"250-sink.test\r\n250-SIZE 200000000\r\n250 8BITMIME\r\n")
        elif word == b"DATA":
            writer.write(b"354 go on\r\n")
            await writer.drain()
            while True:
                data = await reader.readline()
                if not data or data == b".\r\n":
                    break
                taken["bytes"] += len(data)
            taken["messages"] += 1
            writer.write(b"250 taken\r\n")
        elif word == b"QUIT":
            writer.write(b"221 bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 ok\r\n")
        await writer.drain()
    writer.close()


async def main(port_file):
    server = await asyncio.start_server(session, "127.0.0.1", 0, limit=1 << 20)
    with open(port_file, "w") as f:
        f.write("%d\n" % server.sockets[0].getsockname()[1])
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()
    print("sink took %d messages, %d bytes" % (taken["messages"], taken["bytes"]))


if __name__ == "__main__":
    NAGLE = len(sys.argv) > 2 and sys.argv[2] == "nagle"
    asyncio.run(main(sys.argv[1]))
