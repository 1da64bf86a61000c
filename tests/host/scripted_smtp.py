"""scripted_smtp.py - a small SMTP server on 127.0.0.1 for the command-line
tests, run in a thread of the test script.  It keeps every command line it
was sent (AUTH lines included, so a test can count logins).

Modes:
  accept   takes every message
  no-auth  offers AUTH PLAIN LOGIN, asks for the name and password, and
           refuses them with 535
  etrn     offers ETRN; the reply to "ETRN domain" comes from `etrn`
  silent   takes the connection and never says a word
"""
import socket
import threading


class ScriptedSmtp:
    def __init__(self, mode, etrn=None):
        self.mode = mode
        self.etrn = etrn or {}
        self.commands = []
        self.messages = 0
        self.connections = 0
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._open = []
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self._sock.close()
        for c in self._open:
            try:
                c.close()
            except OSError:
                pass

    def count(self, prefix):
        with self._lock:
            return sum(1 for c in self.commands if c.upper().startswith(prefix))

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            self._open.append(conn)
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        if self.mode == "silent":
            return
        f = conn.makefile("rb")

        def say(text):
            conn.sendall(text.encode() + b"\r\n")

        try:
            say("220 scripted.test ESMTP")
            while True:
                line = f.readline()
                if not line:
                    return
                text = line.decode("latin-1").rstrip("\r\n")
                with self._lock:
                    self.commands.append(text)
                verb = text.split(" ", 1)[0].upper()
                if verb == "EHLO":
                    extra = {"no-auth": ["AUTH PLAIN LOGIN"], "etrn": ["ETRN"]}.get(self.mode, [])
                    lines = ["scripted.test"] + extra + ["8BITMIME"]
                    for i, l in enumerate(lines):
                        say("250%s%s" % ("-" if i + 1 < len(lines) else " ", l))
                elif verb == "AUTH":
                    words = text.split()
                    prompts = {"LOGIN": ["VXNlcm5hbWU6", "UGFzc3dvcmQ6"]}.get(
                        words[1].upper() if len(words) > 1 else "", [])
                    if not prompts and len(words) == 2:
                        prompts = [""]  # PLAIN without an initial answer
                    for prompt in prompts:
                        say("334 " + prompt)
                        if not f.readline():
                            return
                    say("535 5.7.8 authentication refused")
                elif verb == "ETRN":
                    say(self.etrn.get(text[5:].strip(), "250 queue started"))
                elif verb == "DATA":
                    say("354 go on")
                    while f.readline().rstrip(b"\r\n") != b".":
                        pass
                    with self._lock:
                        self.messages += 1
                    say("250 stored")
                elif verb == "QUIT":
                    say("221 bye")
                    return
                else:
                    say("250 ok")
        except OSError:
            return
        finally:
            conn.close()
