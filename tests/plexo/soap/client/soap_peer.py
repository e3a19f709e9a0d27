#!/usr/bin/python3
"""A SOAP peer for the client's tests.

POST /<tag>/<status>/<answer>[/<mode>] records the request under <tag> in the
record directory and answers <status> with the file <answer> of the answer
directory as its body ("-": no body). Modes: "bytewise" sends the answer one
byte at a time; "silent" sends nothing and holds the connection until the
client closes it; "stalled" sends the head and half the body, then holds the
connection; "trickle" sends the head, then a byte of the body every 50 ms
but the last, then holds the connection.

Per request: <tag>.head (request line and header lines as received),
<tag>.body, and last <tag>.check, the peer's own reading of the request: the
envelope, and for a signed one each reference's digest recomputed with lxml's
exclusive canonicalisation and SHA-1; the canonical SignedInfo and the
signature value go to <tag>.signedinfo and <tag>.signaturevalue.

Prints "port N" once listening on 127.0.0.1; ends when standard input closes.
"""

import base64
import hashlib
import http.server
import os
import socketserver
import sys
import threading
import time

from lxml import etree

SOAP_ENV = 'http://schemas.xmlsoap.org/soap/envelope/'
DSIG = 'http://www.w3.org/2000/09/xmldsig#'
WSU = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd'
EXC_C14N = 'http://www.w3.org/2001/10/xml-exc-c14n#'
SHA1 = 'http://www.w3.org/2000/09/xmldsig#sha1'
NS = {'ds': DSIG, 'wsu': WSU, 'soapenv': SOAP_ENV}

answer_dir = sys.argv[1]
record_dir = sys.argv[2]


def write_file(name, data):
    path = os.path.join(record_dir, name)
    # Requests of one tag may be served at once: each writes its own temporary file.
    temporary = '%s.tmp%d' % (path, threading.get_ident())
    with open(temporary, 'wb') as out:
        out.write(data)
    os.rename(temporary, path)


def check_reference(root, reference):
    uri = reference.get('URI', '')
    found = root.xpath('//*[@wsu:Id=$id]', namespaces=NS, id=uri[1:])
    transforms = [t.get('Algorithm') for t in reference.findall('ds:Transforms/ds:Transform', NS)]
    method = reference.find('ds:DigestMethod', NS).get('Algorithm')
    stated = reference.findtext('ds:DigestValue', namespaces=NS)
    if len(found) != 1:
        return 'reference %s referents %d' % (uri, len(found))
    if transforms != [EXC_C14N] or method != SHA1:
        return 'reference %s methods %s %s' % (uri, transforms, method)
    canonical = etree.tostring(found[0], method='c14n', exclusive=True)
    digest = base64.b64encode(hashlib.sha1(canonical).digest()).decode()
    return 'reference %s digest %s' % (uri, 'ok' if digest == stated else 'mismatch')


def check_request(tag, body):
    lines = []
    try:
        root = etree.fromstring(body)
    except etree.XMLSyntaxError as error:
        return ['xml error %s' % error]
    lines.append('xml ok')
    lines.append('root ' + root.tag)
    signature = root.find('.//ds:Signature', NS)
    if signature is not None:
        info = signature.find('ds:SignedInfo', NS)
        lines.append('canonicalization ' + info.find('ds:CanonicalizationMethod', NS).get('Algorithm'))
        lines.append('signature method ' + info.find('ds:SignatureMethod', NS).get('Algorithm'))
        for reference in info.findall('ds:Reference', NS):
            lines.append(check_reference(root, reference))
        write_file(tag + '.signedinfo', etree.tostring(info, method='c14n', exclusive=True))
        write_file(tag + '.signaturevalue', (signature.findtext('ds:SignatureValue', namespaces=NS) or '').encode())
    return lines


SERVICE_DOCUMENT = '<?xml version="1.0" encoding="UTF-8"?>\n<service>%s</service>'
plans = {}
plans_lock = threading.Lock()


# The plan line for the next ping of tag and that ping's number.
def next_ping(tag):
    try:
        with open(os.path.join(record_dir, tag + '.plan')) as source:
            plan = source.read().splitlines()
    except OSError:
        plan = []
    with plans_lock:
        text, count, total = plans.get(tag, (None, 0, 0))
        if text != plan:
            count = 0
        plans[tag] = (plan, count + 1, total + 1)
    if not plan:
        return 'status 404', total + 1
    return plan[min(count, len(plan) - 1)], total + 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *arguments):
        pass

    def head_text(self):
        return self.requestline + '\r\n' + ''.join('%s: %s\r\n' % item for item in self.headers.raw_items())

    def do_GET(self):
        if not self.path.endswith('/service'):
            self.answer(404, b'', 'text/plain')
            return
        tag = self.path.strip('/').split('/')[0]
        line, number = next_ping(tag)
        name = '%s.ping%d' % (tag, number)
        write_file(name + '.head', self.head_text().encode())
        words = line.split()
        try:
            if words[0] == 'silent':
                self.hold()
                return
            if words[0] == 'late':
                time.sleep(int(words[1]) / 1000.0)
                words = ['ok', words[2]]
            if words[0] == 'ok':
                body = SERVICE_DOCUMENT % ('<instanceId>%s</instanceId>' % words[1])
                self.answer(200, body.encode(), 'text/xml; charset=utf-8', 'quandrel_ping=dropped')
            elif words[0] == 'noid':
                self.answer(200, (SERVICE_DOCUMENT % '').encode(), 'text/xml; charset=utf-8', 'quandrel_ping=dropped')
            else:
                self.answer(int(words[1]), b'', 'text/plain', 'quandrel_ping=dropped')
        except OSError:
            self.close_connection = True
        finally:
            write_file(name + '.done', b'')

    def answer(self, status, content, kind, cookie=None):
        self.send_response(status, 'Peer Status')
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(content)))
        if cookie is not None:
            self.send_header('Set-Cookie', cookie + '; Path=/')
        self.end_headers()
        self.wfile.write(content)
        self.wfile.flush()

    def wait_for_release(self, tag):
        release = os.path.join(record_dir, tag + '.release')
        deadline = time.time() + 30
        while not os.path.exists(release) and time.time() < deadline:
            time.sleep(0.01)

    def do_POST(self):
        parts = self.path.strip('/').split('/')
        tag, status, answer = parts[0], int(parts[1]), parts[2]
        modes = parts[3].split('+') if len(parts) > 3 else []
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        head = self.head_text()
        write_file(tag + '.head', head.encode())
        write_file(tag + '.body', body)
        write_file(tag + '.check', ('\n'.join(check_request(tag, body)) + '\n').encode())
        if 'silent' in modes:
            self.hold()
            return
        if 'held' in modes:
            self.wait_for_release(tag)
        try:
            self.send_answer(status, answer, modes, tag)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up on a held answer.
            self.close_connection = True

    def send_answer(self, status, answer, modes, tag):
        content = b''
        if answer != '-':
            with open(os.path.join(answer_dir, answer), 'rb') as source:
                content = source.read()
        self.send_response(status, 'Peer Status')
        kind = 'text/plain' if answer.endswith('.pem') else 'text/xml; charset=utf-8'
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(content)))
        if 'cookie' in modes:
            self.send_header('Set-Cookie', 'quandrel_soap_session=session-%s; Path=/' % tag)
        self.end_headers()
        if 'stalled' in modes:
            self.wfile.write(content[:len(content) // 2])
            self.wfile.flush()
            self.hold()
        elif 'trickle' in modes:
            self.wfile.flush()
            for index in range(len(content) - 1):
                self.wfile.write(content[index:index + 1])
                self.wfile.flush()
                time.sleep(0.05)
            self.hold()
        elif 'bytewise' in modes:
            self.wfile.flush()
            for index in range(len(content)):
                self.wfile.write(content[index:index + 1])
                self.wfile.flush()
                time.sleep(0.0005)
        else:
            self.wfile.write(content)

    # Until the client closes its end, or 30 s.
    def hold(self):
        self.connection.settimeout(30)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write('port %d\n' % server.server_address[1])
    sys.stdout.flush()
    while sys.stdin.buffer.read(1):
        pass
    os._exit(0)


if __name__ == '__main__':
    main()
