#!/usr/bin/env python3
"""tls_server.py - loopback TLS servers for the TCP library's tests.

One process, one listener per role, each on an ephemeral port of 127.0.0.1
(and "good" also on ::1).  Writes "role=port" lines to the ports file once
every listener is up.  Roles with TLS from the start greet "220 <role>
ready"; the "starttls" role greets in clear and upgrades after STARTTLS.
"tls12" and "tls13" are "good" with one TLS version only.
Commands on every connection:
  QUIT          "221 bye", close_notify, close (see closes.log)
  SINK n        "250 go", then take n bytes, then "250 got n"
  SEND n        about n bytes of 100-byte lines, then ".\r\n"
  anything else "250 " + the line
The "sink" and "sinktls" roles never greet, for the benchmarks.

The "terminator" role serves the scripted peer of the Windows tests, whose
Schannel has no server side under Wine: the peer sends "TLS", gets "PORT n"
back, connects to n and relays the client's TLS bytes there; this process
runs the server side of the handshake (good certificate) and carries the
plaintext over the first connection both ways.  When the peer closes its
plaintext connection the client gets close_notify.
"""
import select
import socket
import ssl
import sys
import threading

CLOSES = None
CLOSES_LOCK = threading.Lock()

def note_close(how):
    """closes.log: one line per TLS session ended by QUIT, "clean" when the
    client answered our close_notify with its own."""
    with CLOSES_LOCK, open(CLOSES, "a") as f:
        f.write(how + "\n")

def make_context(cert, key, lowest=ssl.TLSVersion.TLSv1_2, highest=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = lowest
    if highest:
        ctx.maximum_version = highest
    ctx.load_cert_chain(cert, key)
    return ctx

class Lines:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        i = self.buf.index(b"\n") + 1
        line, self.buf = self.buf[:i], self.buf[i:]
        return line

    def take(self, n):
        got = min(n, len(self.buf))
        self.buf = self.buf[got:]
        while got < n:
            data = self.sock.recv(min(1 << 20, n - got))
            if not data:
                break
            got += len(data)
        return got

def terminate(p, ctx):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(10)
    u = None
    try:
        p.sendall(b"PORT %d\r\n" % ls.getsockname()[1])
        u, _ = ls.accept()
        ls.close()
        u.settimeout(10)
        u = ctx.wrap_socket(u, server_side=True)
        u.setblocking(False)
        client_open = True
        while True:
            if client_open and u.pending():
                ready = [u]
            else:
                ready, _, _ = select.select([u, p] if client_open else [p], [], [])
            if u in ready:
                try:
                    data = u.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if data:
                    p.sendall(data)
                else:
                    client_open = False
                    p.shutdown(socket.SHUT_WR)
            if p in ready:
                data = p.recv(65536)
                if not data:
                    break
                u.setblocking(True)
                u.sendall(data)
                u.setblocking(False)
        u.settimeout(2)
        u.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        for s in (u, p, ls):
            try:
                if s is not None:
                    s.close()
            except OSError:
                pass

def serve(sock, role, ctx):
    if role == "terminator":
        line = Lines(sock).line()
        if line is not None and line.strip() == b"TLS":
            terminate(sock, ctx)
        else:
            sock.close()
        return
    try:
        if ctx is not None and role != "starttls":
            sock = ctx.wrap_socket(sock, server_side=True)
        if role not in ("sink", "sinktls"):
            sock.sendall(("220 %s ready\r\n" % role).encode())
        lines = Lines(sock)
        while True:
            line = lines.line()
            if line is None:
                break
            text = line.rstrip(b"\r\n")
            word = text.split(b" ")[0].upper()
            if word == b"QUIT":
                sock.sendall(b"221 bye\r\n")
                if isinstance(sock, ssl.SSLSocket):
                    # our close_notify, then the client's in answer
                    try:
                        sock.settimeout(5)
                        sock = sock.unwrap()
                        note_close("clean")
                    except (OSError, ssl.SSLError):
                        note_close("dirty")
                break
            elif word == b"STARTTLS" and role == "starttls" and not isinstance(sock, ssl.SSLSocket):
                sock.sendall(b"220 go ahead\r\n")
                if lines.buf:
                    break
                sock = ctx.wrap_socket(sock, server_side=True)
                lines = Lines(sock)
            elif word == b"SINK":
                n = int(text.split(b" ")[1])
                sock.sendall(b"250 go\r\n")
                got = lines.take(n)
                sock.sendall(b"250 got %d\r\n" % got)
            elif word == b"SEND":
                n = int(text.split(b" ")[1])
                chunk = (b"x" * 98 + b"\r\n") * 10000
                sent = 0
                while sent < n:
                    sock.sendall(chunk)
                    sent += len(chunk)
                sock.sendall(b".\r\n")
            else:
                sock.sendall(b"250 " + text + b"\r\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass

def listen(family, addr, role, ctx):
    ls = socket.socket(family, socket.SOCK_STREAM)
    ls.bind((addr, 0))
    ls.listen(16)

    def loop():
        while True:
            s, _ = ls.accept()
            threading.Thread(target=serve, args=(s, role, ctx), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1]

def main():
    global CLOSES
    d, ports_file = sys.argv[1], sys.argv[2]
    CLOSES = d + "/closes.log"
    roles = {
        "good": ("good", True),
        "wrongname": ("wrongname", True),
        "expired": ("expired", True),
        "unknownca": ("unknownca", True),
        "starttls": ("good", True),
        "sink": (None, False),
        "sinktls": ("good", True),
        "terminator": ("good", True),
    }
    out = []
    for role, (cert, _) in roles.items():
        ctx = make_context("%s/%s.crt" % (d, cert), "%s/%s.key" % (d, cert)) if cert else None
        out.append("%s=%d" % (role, listen(socket.AF_INET, "127.0.0.1", role, ctx)))
    good = make_context("%s/good.crt" % d, "%s/good.key" % d)
    out.append("good6=%d" % listen(socket.AF_INET6, "::1", "good", good))
    # one TLS version only: 1.2 (a server without 1.3), 1.3 (one without 1.2)
    for role, version in (("tls12", ssl.TLSVersion.TLSv1_2), ("tls13", ssl.TLSVersion.TLSv1_3)):
        ctx = make_context("%s/good.crt" % d, "%s/good.key" % d, version, version)
        out.append("%s=%d" % (role, listen(socket.AF_INET, "127.0.0.1", "good", ctx)))
    with open(ports_file + ".tmp", "w") as f:
        f.write("\n".join(out) + "\n")
    import os
    os.replace(ports_file + ".tmp", ports_file)
    threading.Event().wait()

main()
