#!/usr/bin/env python3
"""drip_server.py PORTFILE - an SMTP server on 127.0.0.1 that answers each
command correctly but one byte per second, so that no reply is ever whole
within a short time-out.  Writes its port into PORTFILE and serves until
it is stopped."""
import socket
import sys
import threading
import time


def drip(conn, text):
    for b in text.encode():
        conn.sendall(bytes([b]))
        time.sleep(1)


def serve(conn):
    try:
        drip(conn, "220 drip.test ready\r\n")
        f = conn.makefile("rb")
        for line in f:
            cmd = line.strip().upper()
            if cmd.startswith(b"QUIT"):
                drip(conn, "221 bye\r\n")
                break
            drip(conn, "250 ok\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(5)
    with open(sys.argv[1], "w") as f:
        f.write("%d\n" % s.getsockname()[1])
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
