#!/usr/bin/python3
"""HTTP/1.1 test server for the client tests, standard library only.

Listens on loopback TCP (default), a UNIX socket (--unix PATH) or TLS over TCP
(--cert FILE --key FILE). Prints "port N" (TCP, TLS) or "ready" (UNIX) once
listening. Commands, one per line on standard input, each answered by one line:
  count  -> "accepted A open O max M" (connections accepted, open now, most open at once)
  await N -> the count line, once N connections have been accepted (at most 10 s)
  drop   -> "dropped N": resets (RST) every connection waiting for its next request
The server exits when standard input closes.

Every request is answered by its query:
  status=N          status code (default 200)
  body=TEXT         body text; size=N gives N bytes "abc...z" repeated; neither: the
                    request head as received (request line and fields, CR LF each),
                    then the request's body
  framing=length|chunked|close
                    Content-Length (default), chunked, or the body up to the close
  chunk=N           chunk size (default: the whole body in one chunk)
  ext=TEXT          chunk extension: each size line reads "<hex>;TEXT"
  cookie=TEXT       a Set-Cookie field (may repeat)
  close=1           "Connection: close", then the connection is closed
  hang=1            reads the request and never answers
  silent=1          reads the request and closes the connection without answering
Each answer carries "X-Connection: N", the number of the connection it came on,
and over TCP "X-Peer: ADDRESS:PORT", the client's end.
"""

import argparse
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.accepted = 0
        self.open = 0
        self.max_open = 0
        self.idle = {}  # connection number -> handler, while it waits for a request

    def opened(self):
        with self.lock:
            self.accepted += 1
            self.open += 1
            self.max_open = max(self.max_open, self.open)
            self.changed.notify_all()
            return self.accepted

    def closed(self, number):
        with self.lock:
            self.open -= 1
            self.idle.pop(number, None)

    def set_idle(self, number, handler):
        with self.lock:
            if handler is None:
                self.idle.pop(number, None)
            else:
                self.idle[number] = handler

    def drop_idle(self):
        with self.lock:
            dropped = list(self.idle.values())
            self.idle.clear()
        for handler in dropped:
            handler.dropped = True
            try:
                # Linger 0: over TCP the close sends RST, so the client's next write fails.
                handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            try:
                # Wakes the handler's read without sending anything to the peer.
                socket.socket.shutdown(handler.connection, socket.SHUT_RD)
            except OSError:
                pass
        for handler in dropped:
            handler.gone.wait(10)
        return len(dropped)


COUNTERS = Counters()
ALPHABET = b"abcdefghijklmnopqrstuvwxyz"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tls = False

    def setup(self):
        self.number = COUNTERS.opened()
        self.dropped = False
        self.gone = threading.Event()
        self.handshake_failed = False
        if self.tls:
            try:
                self.request.do_handshake()
            except OSError:  # ssl.SSLError included
                self.handshake_failed = True
        super().setup()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        finally:
            if self.dropped:
                socket.socket.close(self.connection)
            COUNTERS.closed(self.number)
            self.gone.set()

    def handle(self):
        if self.handshake_failed:
            return
        self.close_connection = True
        try:
            self.handle_one_request()
            while not self.close_connection:
                self.handle_one_request()
        except (OSError, ValueError):
            pass

    def handle_one_request(self):
        COUNTERS.set_idle(self.number, self)
        try:
            super().handle_one_request()
        finally:
            COUNTERS.set_idle(self.number, None)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer()

    do_POST = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET
    do_HEAD = do_GET

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        request_body = self.rfile.read(length) if length > 0 else b""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)

        def one(name, default=None):
            values = query.get(name)
            return values[0] if values else default

        if one("hang") == "1":
            self.close_connection = True
            self.rfile.read()  # until the client goes
            return

        if one("silent") == "1":
            self.close_connection = True
            return

        status = int(one("status", "200"))
        if one("body") is not None:
            body = one("body").encode("latin-1")
        elif one("size") is not None:
            size = int(one("size"))
            body = (ALPHABET * (size // len(ALPHABET) + 1))[:size]
        else:
            head = self.requestline + "\r\n"
            for name, value in self.headers.items():
                head += name + ": " + value + "\r\n"
            body = head.encode("latin-1") + request_body

        framing = one("framing", "length")
        close = one("close") == "1"
        fields = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("X",))[0]),
                  "X-Connection: %d" % self.number]
        if isinstance(self.client_address, tuple):
            fields.append("X-Peer: %s:%d" % self.client_address[:2])
        for cookie in query.get("cookie", []):
            fields.append("Set-Cookie: " + cookie)
        if close:
            fields.append("Connection: close")
        if framing == "chunked":
            fields.append("Transfer-Encoding: chunked")
            payload = self.chunked(body, int(one("chunk", "0")), one("ext"))
        elif framing == "close":
            payload = body
            close = True
        else:
            fields.append("Content-Length: %d" % len(body))
            payload = body
        # One write per answer, so no answer waits on the peer's delayed ACK.
        self.wfile.write(("\r\n".join(fields) + "\r\n\r\n").encode("latin-1") + payload)
        self.wfile.flush()
        self.close_connection = self.close_connection or close

    @staticmethod
    def chunked(body, chunk, extension):
        chunk = chunk if chunk > 0 else max(len(body), 1)
        suffix = (";" + extension) if extension else ""
        out = b""
        for at in range(0, len(body), chunk):
            piece = body[at:at + chunk]
            out += ("%x%s\r\n" % (len(piece), suffix)).encode("latin-1") + piece + b"\r\n"
        return out + b"0\r\n\r\n"


class TcpServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass


def tune(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


class TcpHandler(Handler):
    def setup(self):
        tune(self.request)
        super().setup()


class TlsHandler(TcpHandler):
    tls = True


def serve_commands():
    for line in sys.stdin:
        command = line.strip()
        if command == "count" or command.startswith("await "):
            with COUNTERS.lock:
                if command.startswith("await "):
                    wanted = int(command.split()[1])
                    COUNTERS.changed.wait_for(lambda: COUNTERS.accepted >= wanted, 10)
                reply = "accepted %d open %d max %d" % (COUNTERS.accepted, COUNTERS.open, COUNTERS.max_open)
        elif command == "drop":
            reply = "dropped %d" % COUNTERS.drop_idle()
        else:
            reply = "unknown " + command
        print(reply, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unix")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    arguments = parser.parse_args()

    if arguments.unix:
        if os.path.exists(arguments.unix):
            os.unlink(arguments.unix)
        server = UnixServer(arguments.unix, Handler)
        announcement = "ready"
    else:
        handler = TlsHandler if arguments.cert else TcpHandler
        server = TcpServer(("127.0.0.1", 0), handler)
        if arguments.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(arguments.cert, arguments.key)
            # The handshake runs on the connection's own thread, not in the accept loop.
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        announcement = "port %d" % server.server_address[1]

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(announcement, flush=True)
    serve_commands()
    os._exit(0)


if __name__ == "__main__":
    main()
