#!/usr/bin/env python3
"""drip_server.py PORTFILE [SECONDS] - an SMTP server on 127.0.0.1 that
answers each command correctly but one byte every SECONDS (1), so that no
reply is ever whole within a short time-out.  Writes its port into PORTFILE
and serves until it is stopped.  SECONDS 0 gives a prompt server, for the
time a walk takes without the drip.  With "endless" as third argument the
greeting never ends: "220-" lines follow one another for ever."""
import socket
import sys
import threading
import time


PAUSE = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
ENDLESS = len(sys.argv) > 3 and sys.argv[3] == "endless"


def drip(conn, text):
    if PAUSE == 0:
        conn.sendall(text.encode())
        return
    for b in text.encode():
        conn.sendall(bytes([b]))
        time.sleep(PAUSE)


def serve(conn):
    try:
        while ENDLESS:
            drip(conn, "220-drip.test\r\n")
        drip(conn, "220 drip.test ready\r\n")
        f = conn.makefile("rb")
        for line in f:
            cmd = line.strip().upper()
            if cmd.startswith(b"QUIT"):
                drip(conn, "221 bye\r\n")
                break
            if cmd == b"DATA":
                drip(conn, "354 go on\r\n")
                for data in f:
                    if data.rstrip(b"\r\n") == b".":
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
