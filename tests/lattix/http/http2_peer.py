#!/usr/bin/python3
"""A frame-level HTTP/2 client for the server's tests.

Usage: http2_peer.py PORT. Connects to 127.0.0.1:PORT and then follows the
commands on standard input, one JSON object per line:

  {"op": "preface", "settings": true, "entries": [[id, value], ...]}
                                        the 24-octet preface, then a SETTINGS
                                        frame with the entries unless settings
                                        is false
  {"op": "raw", "hex": "..."}           exactly these bytes
  {"op": "headers", "stream": 1, "headers": [[name, value], ...],
   "end_stream": false, "split": 0,     a HEADERS frame (split > 0: the block in
   "count": 1}                          CONTINUATION frames of that size); count > 1:
                                        the same on that many streams, 2 apart, in
                                        one write
  {"op": "data", "stream": 1, "size": N, "end_stream": true, "byte": "x",
   "text": "..."}                       DATA frames of at most 16384 octets
                                        (text instead of size: those octets),
                                        within the server's flow-control windows
  {"op": "rst", "stream": 1, "code": 8}
  {"op": "window", "stream": 0, "increment": N}
  {"op": "autowindow", "on": false}     whether received DATA is acknowledged
                                        with WINDOW_UPDATE frames (default on)
  {"op": "close"}                       closes the socket
  {"op": "shut_wr"}                     ends the sending direction

Every command is answered with "ok <op>" once it is done. What arrives is
printed as lines:

  frame TYPE stream=S flags=A,B length=L [type fields]
  header S NAME VALUE                   one per field of a decoded block
  headers-end S end_stream=0|1
  body S LENGTH hex=...                 the whole body of a stream at END_STREAM
  blocked stream=S sent=N               data waits for the server's window
  closed                                the server closed the connection

The server's SETTINGS are acknowledged as a client does. The program ends when
its input closes.
"""

import json
import select
import socket
import sys

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
MAX_DATA = 16384


class Peer:
    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.encoder = Encoder()
        self.decoder = Decoder()
        self.inbound = b''
        self.blocks = {}
        self.bodies = {}
        self.auto_window = True
        self.closed = False
        # The server's windows for what this peer sends.
        self.connection_window = 65535
        self.initial_window = 65535
        self.stream_windows = {}
        # Data waiting for window: [stream, bytes, end_stream, op, octets sent, blocked reported].
        self.pending_data = []

    def out(self, line):
        try:
            sys.stdout.write(line + '\n')
            sys.stdout.flush()
        except OSError:
            # The test has gone.
            sys.exit(0)

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    # Inbound.

    def receive(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b''
        if not chunk:
            if not self.closed:
                self.closed = True
                self.out('closed')
            return
        self.inbound += chunk
        while len(self.inbound) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(self.inbound[:9]))
            if len(self.inbound) < 9 + length:
                break
            frame.parse_body(memoryview(self.inbound[9:9 + length]))
            self.inbound = self.inbound[9 + length:]
            self.on_frame(frame, length)

    def on_frame(self, frame, length):
        kind = frame.type
        names = {0: 'DATA', 1: 'HEADERS', 2: 'PRIORITY', 3: 'RST_STREAM', 4: 'SETTINGS', 5: 'PUSH_PROMISE',
                 6: 'PING', 7: 'GOAWAY', 8: 'WINDOW_UPDATE', 9: 'CONTINUATION'}
        line = 'frame %s stream=%d flags=%s length=%d' % (
            names.get(kind, str(kind)), frame.stream_id, ','.join(sorted(frame.flags)) or '-', length)
        if isinstance(frame, SettingsFrame):
            line += ' entries=%s' % ','.join('%d:%d' % (k, v) for k, v in frame.settings.items())
            if 'ACK' not in frame.flags:
                if 4 in frame.settings:
                    change = frame.settings[4] - self.initial_window
                    self.initial_window = frame.settings[4]
                    for stream in self.stream_windows:
                        self.stream_windows[stream] += change
                self.send(SettingsFrame(0, flags=['ACK']).serialize())
        elif isinstance(frame, GoAwayFrame):
            line += ' last=%d code=%d debug=%s' % (frame.last_stream_id, frame.error_code,
                                                   frame.additional_data.decode('latin-1'))
        elif isinstance(frame, RstStreamFrame):
            line += ' code=%d' % frame.error_code
        elif isinstance(frame, WindowUpdateFrame):
            line += ' increment=%d' % frame.window_increment
            if frame.stream_id == 0:
                self.connection_window += frame.window_increment
            else:
                self.stream_windows[frame.stream_id] = (
                    self.stream_windows.get(frame.stream_id, self.initial_window) + frame.window_increment)
        self.out(line)
        if isinstance(frame, (HeadersFrame, ContinuationFrame)):
            block = self.blocks.get(frame.stream_id, b'') + frame.data
            if isinstance(frame, HeadersFrame):
                self.header_end_stream = 'END_STREAM' in frame.flags
            if 'END_HEADERS' in frame.flags:
                self.blocks.pop(frame.stream_id, None)
                for name, value in self.decoder.decode(block, raw=True):
                    self.out('header %d %s %s' % (frame.stream_id, name.decode('latin-1'),
                                                   value.decode('latin-1')))
                self.out('headers-end %d end_stream=%d' % (frame.stream_id, int(self.header_end_stream)))
                if self.header_end_stream:
                    self.end_body(frame.stream_id)
            else:
                self.blocks[frame.stream_id] = block
        elif isinstance(frame, DataFrame):
            self.bodies[frame.stream_id] = self.bodies.get(frame.stream_id, b'') + frame.data
            if self.auto_window and length > 0:
                self.send(WindowUpdateFrame(0, window_increment=length).serialize())
                if 'END_STREAM' not in frame.flags:
                    self.send(WindowUpdateFrame(frame.stream_id, window_increment=length).serialize())
            if 'END_STREAM' in frame.flags:
                self.end_body(frame.stream_id)
        self.flush_pending()

    def end_body(self, stream):
        body = self.bodies.pop(stream, b'')
        self.out('body %d %d hex=%s' % (stream, len(body), body.hex()))

    # Outbound.

    def flush_pending(self):
        while self.pending_data:
            stream, data, end_stream, op, sent, reported = self.pending_data[0]
            window = min(self.connection_window, self.stream_windows.setdefault(stream, self.initial_window))
            if data and window <= 0:
                if not reported:
                    self.pending_data[0][5] = True
                    self.out('blocked stream=%d sent=%d' % (stream, sent))
                return
            self.pending_data[0][5] = False
            piece = data[:min(MAX_DATA, window)]
            rest = data[len(piece):]
            flags = ['END_STREAM'] if end_stream and not rest else []
            self.send(DataFrame(stream, data=piece, flags=flags).serialize())
            self.connection_window -= len(piece)
            self.stream_windows[stream] -= len(piece)
            if rest:
                self.pending_data[0][1] = rest
                self.pending_data[0][4] += len(piece)
                continue
            self.pending_data.pop(0)
            self.out('ok ' + op)

    def command(self, request):
        op = request['op']
        if op == 'preface':
            self.send(PREFACE)
            if request.get('settings', True):
                entries = {k: v for k, v in request.get('entries', [])}
                self.send(SettingsFrame(0, settings=entries).serialize())
        elif op == 'raw':
            self.send(bytes.fromhex(request['hex']))
        elif op == 'headers':
            fields = [(n.encode('latin-1'), v.encode('latin-1')) for n, v in request['headers']]
            end = ['END_STREAM'] if request.get('end_stream') else []
            frames = []
            for index in range(request.get('count', 1)):
                stream = request['stream'] + 2 * index
                block = self.encoder.encode(fields)
                split = request.get('split', 0)
                if split <= 0 or split >= len(block):
                    frames.append(HeadersFrame(stream, data=block, flags=end + ['END_HEADERS']).serialize())
                    continue
                frames.append(HeadersFrame(stream, data=block[:split], flags=end).serialize())
                at = split
                while at < len(block):
                    piece = block[at:at + split]
                    at += split
                    flags = ['END_HEADERS'] if at >= len(block) else []
                    frames.append(ContinuationFrame(stream, data=piece, flags=flags).serialize())
            self.send(b''.join(frames))
        elif op == 'data':
            if 'text' in request:
                data = request['text'].encode('latin-1')
            else:
                data = request.get('byte', 'x').encode('latin-1') * request['size']
            self.pending_data.append([request['stream'], data, request.get('end_stream', False), op, 0, False])
            self.flush_pending()
            return
        elif op == 'rst':
            self.send(RstStreamFrame(request['stream'], error_code=request['code']).serialize())
        elif op == 'window':
            self.send(WindowUpdateFrame(request['stream'], window_increment=request['increment']).serialize())
        elif op == 'autowindow':
            self.auto_window = request['on']
        elif op == 'close':
            self.sock.close()
            self.closed = True
        elif op == 'shut_wr':
            self.sock.shutdown(socket.SHUT_WR)
        self.out('ok ' + op)

    def run(self):
        commands = b''
        while True:
            watched = [sys.stdin.buffer] + ([] if self.closed else [self.sock])
            ready, _, _ = select.select(watched, [], [])
            if self.sock in ready:
                self.receive()
            if sys.stdin.buffer in ready:
                chunk = sys.stdin.buffer.raw.read(65536)
                if not chunk:
                    return
                commands += chunk
                while b'\n' in commands:
                    line, commands = commands.split(b'\n', 1)
                    if line.strip():
                        self.command(json.loads(line))


if __name__ == '__main__':
    peer = Peer(int(sys.argv[1]))
    peer.out('connected')
    peer.run()
