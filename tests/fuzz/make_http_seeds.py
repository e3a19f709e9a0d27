#!/usr/bin/env python3
"""Writes the seeds of the HTTP fuzz targets (http_connection, http2_session's
server-limit seeds, soap_http) into tests/fuzz/corpus/. Each seed is the
target's two option bytes and then the client's stream; HTTP/2 seeds follow
the connection preface, which the targets send themselves. The seed whose
name sorts first is the one each target runs at its start to check that it
reaches its code."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, options, stream):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(bytes(options) + stream)


# HTTP/2 frames, and header blocks of literal fields without indexing.
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def integer(value, prefix):
    limit = (1 << prefix) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def block(fields):
    out = b""
    for name, value in fields:
        out += b"\x00" + integer(len(name), 7) + name.encode() + integer(len(value), 7) + value.encode()
    return out


END_STREAM, END_HEADERS = 0x1, 0x4
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 7, 8


def request(stream, method, path, end=True, extra=()):
    fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "a")] + list(extra)
    return frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, block(fields))


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in pairs))


def window(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def data(stream, payload, end=True):
    return frame(DATA, END_STREAM if end else 0, stream, payload)


# http2_session: option byte 1 has 0x40 for the server's own limits, 0x80 for
# a client that resets once 2000 bytes came, 0x10 for the default handler.
LIMITS = 0x40 | 0x10


def http2_seeds():
    target = "http2_session"
    write(target, "0_limits_budget", [0xff, LIMITS],
          settings() + request(1, "POST", "/", end=False) + request(3, "POST", "/sync", end=False)
          + request(5, "PUT", "/part", end=False) + request(7, "POST", "/", end=False)
          + data(1, b"abc") + request(9, "GET", "/") + data(3, b"x" * 800) + data(5, b"y" * 300))
    write(target, "limits_window_shut", [0xff, LIMITS],
          settings((4, 0)) + request(1, "GET", "/big?n=200") + window(0, 100) + window(1, 50))
    write(target, "limits_large_answer", [0xff, LIMITS],
          settings((4, 1 << 20)) + window(0, 1 << 24) + request(1, "GET", "/async?n=300&length")
          + request(3, "GET", "/big?n=100"))
    write(target, "limits_continue", [0x20, LIMITS],
          settings() + request(1, "POST", "/continue", end=False, extra=[("expect", "100-continue")])
          + data(1, b"z" * 100))
    write(target, "limits_server_reset", [0xff, LIMITS],
          settings() + request(1, "POST", "/reset", end=False) + data(1, b"r" * 200)
          + request(3, "GET", "/drop") + request(5, "GET", "/throw") + request(7, "POST", "/status", end=False)
          + data(7, b"s" * 10))
    write(target, "limits_goaway", [0xff, LIMITS],
          settings() + request(1, "GET", "/") + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0))
          + request(3, "GET", "/"))
    write(target, "limits_client_reset", [0xff, LIMITS],
          settings() + request(1, "POST", "/sync", end=False) + data(1, b"q" * 10, end=False)
          + frame(RST_STREAM, 0, 1, struct.pack(">I", 8)) + request(3, "GET", "/big?n=10"))
    write(target, "limits_write_fails", [0xff, LIMITS | 0x80],
          settings() + request(1, "GET", "/big?n=50") + request(3, "GET", "/"))
    write(target, "limits_slow_pieces", [0x03, LIMITS],
          settings() + request(1, "POST", "/", end=False) + data(1, b"a" * 40, end=False) + data(1, b"b" * 40))


# http_connection: option byte 1 has 0x01 for the selector, 0x02 for HTTP/2
# off, 0x04 for the default handler, 0x08 for a bound of one connection,
# 0x30 for the write limit, 0x40 authenticated, 0x80 prefetched octets.
def http1(method, path, headers=(), body=b"", version="1.1"):
    head = "%s %s HTTP/%s\r\nHost: a\r\n" % (method, path, version)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    return head.encode() + b"\r\n" + body


def chunked(*parts):
    out = b""
    for part in parts:
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


# http_connection's stream is written in steps: a byte stands for itself but
# 0x00 (raw bytes, a 16-bit little-endian count first) and 0x01 (a field line
# of a given length).
def steps(stream):
    if b"\x00" not in stream and b"\x01" not in stream:
        return stream
    out = b""
    for at in range(0, len(stream), 0xffff):
        piece = stream[at:at + 0xffff]
        out += b"\x00" + struct.pack("<H", len(piece)) + piece
    return out


def field_line(length, name, fill):
    return b"\x01" + struct.pack("<BBQ", name, ord(fill), length)


def http1_seeds():
    target = "http_connection"

    # The Host field of a request in the clear is a field-line step, so that
    # most inputs hold one.
    def seed(name, options, stream):
        stepped = steps(stream)
        if stepped == stream:
            stepped = stepped.replace(b"Host: a\r\n", field_line(7, 1, "a"))
        write(target, name, options, stepped)

    big = 0xff
    seed("0_pipelined", [big, 0x01],
         http1("POST", "/", [("Content-Length", "5")], b"hello")
         + http1("POST", "/sync", [("Transfer-Encoding", "chunked")], chunked(b"hello", b" world"))
         + http1("GET", "/big?n=3"))
    seed("bytewise_chunked_trailer", [0x00, 0x00],
         http1("PUT", "/", [("Transfer-Encoding", "chunked")], b"3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"))
    seed("continue_then_close", [big, 0x04],
         http1("POST", "/continue", [("Expect", "100-continue"), ("Content-Length", "3")], b"abc")
         + http1("GET", "/other", [("Connection", "close")]) + http1("GET", "/"))
    seed("part_unread_body", [big, 0x00],
         http1("POST", "/part", [("Content-Length", "400")], b"p" * 400) + http1("GET", "/"))
    seed("status_reset_drop_throw", [big, 0x05],
         http1("POST", "/status", [("Content-Length", "4")], b"abcd") + http1("POST", "/reset", [("Content-Length", "3")], b"xyz"))
    seed("drop", [big, 0x01], http1("GET", "/drop"))
    seed("throw", [big, 0x01], http1("GET", "/throw"))
    seed("large_answers", [big, 0x01],
         http1("GET", "/async?n=40&length") + http1("GET", "/big?n=30") + http1("HEAD", "/big?n=2&length"))
    seed("http10_keep_alive", [big, 0x01],
         http1("GET", "/", [("Connection", "Keep-Alive")], version="1.0")
         + http1("POST", "/", [("Content-Length", "2")], b"ab", version="1.0"))
    seed("bad_requests", [big, 0x05],
         http1("CONNECT", "/") + http1("OPTIONS", "/") + http1("GET", "/%ff%fe"))
    seed("malformed_header", [big, 0x01], b"GET / HTTP/1.1\r\nHost a\r\n\r\n")
    seed("bad_chunk", [big, 0x01],
         http1("POST", "/", [("Transfer-Encoding", "chunked")], b"zz\r\nabc\r\n0\r\n\r\n"))
    seed("length_and_chunked", [big, 0x01],
         http1("POST", "/", [("Content-Length", "3"), ("Transfer-Encoding", "chunked")], chunked(b"abc")))
    seed("write_fails_early", [big, 0x21], http1("GET", "/big?n=20") + http1("GET", "/"))
    seed("write_fails_later", [big, 0x31], http1("GET", "/async?n=60") + http1("GET", "/"))
    seed("counted_prefetched", [0x10, 0xc8],
         http1("POST", "/", [("Content-Length", "10")], b"0123456789") + http1("GET", "/"))
    seed("selector_http2", [big, 0x01],
         b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings() + request(1, "GET", "/big?n=5")
         + request(3, "POST", "/", end=False) + data(3, b"abc"))
    seed("selector_http2_off", [big, 0x03],
         b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings() + request(1, "GET", "/"))
    seed("selector_short", [0x02, 0x01], b"PRI * HTTP/1.1\r\n\r\n")
    # Field lines of given lengths, one a step each.
    write(target, "field_lines", [big, 0x01],
          b"GET / HTTP/1.1\r\n" + field_line(12, 1, "a") + field_line(300, 0, "x") + field_line(40, 6, "c")
          + b"\r\n" + b"POST / HTTP/1.1\r\nHost: a\r\n" + field_line(17, 2, "3") + b"\r\nabc")
    write(target, "field_lines_selected", [0x40, 0x05],
          b"GET /status HTTP/1.1\r\n" + field_line(7, 1, "h") + field_line(900, 7, "t") + b"\r\n"
          + b"PUT /part HTTP/1.1\r\n" + field_line(7, 1, "h") + field_line(25, 3, "d") + b"\r\n"
          + b"1\r\nx\r\n0\r\n\r\n")


# soap_http: option byte 1 has 0x01 for a client that resets once 600 bytes
# were written.
ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            '<soapenv:Body>%s</soapenv:Body></soapenv:Envelope>')

SESSION = "52d1b9a8-fuzz-session"


def call(body):
    return (ENVELOPE % body).encode()


def soap(path, body, headers=(), action='"urn:ivex/1.0"'):
    fields = [("Content-Type", "text/xml; charset=utf-8"), ("SOAPAction", action),
              ("Content-Length", str(len(body)))] + list(headers)
    return http1("POST", path, fields, body)


def soap_seeds():
    target = "soap_http"
    big = 0xff
    host_list = call('<SetHostList xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                     '<hostList><faultDomainId>fd</faultDomainId><version>3</version>'
                     '<host><hostId>host-1</hostId><hostName>h1</hostName><sslThumbprint>AB:CD</sslThumbprint>'
                     '<ipAddress>10.0.0.1</ipAddress><kelpdPort>443</kelpdPort><version>1</version>'
                     '<build>2</build></host></hostList></SetHostList>')
    write(target, "0_new_session_read_ahead", [big, 0x00],
          soap("/ovo", host_list, [("User-Agent", "fuzz"), ("Cookie", "quandrel_client=\"mgmt\"")])
          + soap("/ovo", call('<RetrieveHostList xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                              '</RetrieveHostList>')))
    write(target, "existing_session", [big, 0x00],
          soap("/ovo", call('<OvoServiceLogin xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                            '<username>root</username><password>x</password><kelpdPort>443</kelpdPort>'
                            '</OvoServiceLogin>'),
               [("Cookie", 'quandrel_soap_session="%s"' % SESSION)]))
    write(target, "unknown_session", [0x20, 0x00],
          soap("/ovo", call('<SetClusterConfig xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                            '</SetClusterConfig>'),
               [("Cookie", 'quandrel_soap_session="0000"; quandrel_client=x')]))
    write(target, "chunked_body", [0x40, 0x00],
          http1("POST", "/ovo", [("SOAPAction", "urn:ivex/1.0"), ("Transfer-Encoding", "chunked")],
                chunked(call('<SetKvStore xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                             '<kvStore><key>k</key><value>v</value><version>1</version></kvStore>'
                             '</SetKvStore>'))))
    write(target, "over_read_ahead", [big, 0x00],
          soap("/ovo", call('<SetVmMetadata xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                            '<vmMetadata>' + "<x>" * 10 + "a" * 20000 + "</x>" * 10 + '</vmMetadata>'
                            '</SetVmMetadata>')))
    write(target, "service_state_and_files", [big, 0x00],
          http1("GET", "/ovo/service") + http1("GET", "/ovo?wsdl") + http1("GET", "/ovo.wsdl")
          + http1("GET", "/link.wsdl") + http1("GET", "/../secret.txt") + http1("GET", "/%00x"))
    write(target, "http2_call", [big, 0x00],
          b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings()
          + request(1, "POST", "/ovo", end=False, extra=[("soapaction", "urn:ivex/1.0")])
          + data(1, call('<RetrieveClusterInfo xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                         '</RetrieveClusterInfo>')))
    write(target, "body_cut", [big, 0x00],
          http1("POST", "/ovo", [("SOAPAction", "urn:ivex/1.0"), ("Content-Length", "900")], call("<a>")[:200]))
    # The methods open without a login, then a call that needs one, in the
    # session the inputs can name; the host agent connected at the start.
    cookie = [("Cookie", 'quandrel_soap_session="%s"' % SESSION)]
    infra = '"urn:infra/1.0"'
    login = ('<OvoServiceLogin xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
             '<username>%s</username><password>%s</password><kelpdPort>443</kelpdPort></OvoServiceLogin>')
    write(target, "open_methods", [big, 0x02],
          soap("/ovo", call('<SelectRelease xmlns="urn:infra"><_this type="InfraPandlNs">infra-pandl-ns</_this>'
                            '<releaseList><pandlNamespace>ivex</pandlNamespace><releaseIDs>9.9</releaseIDs>'
                            '<releaseIDs>1.0</releaseIDs></releaseList></SelectRelease>'), action=infra)
          + soap("/ovo", call('<SelectCapabilities xmlns="urn:infra"><_this type="InfraPandlNs">infra-pandl-ns'
                              '</_this><apiCapabilities><pandlNamespace>ivex</pandlNamespace>'
                              '<releaseIDs>1.0</releaseIDs><milestoneIDs>m</milestoneIDs><featureIDs>f</featureIDs>'
                              '<internal>false</internal></apiCapabilities></SelectCapabilities>'), action=infra)
          + soap("/ovo", call(login % ("fuzzer", "x")), cookie)
          + soap("/ovo", call('<RetrieveHostList xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                              '</RetrieveHostList>'), cookie))
    write(target, "logins_refused", [big, 0x00],
          soap("/ovo", call(login % ("fuzzer", "bad")), cookie) + soap("/ovo", call(login % ("yoxuser", "x")), cookie)
          + soap("/ovo", call(login % ("fuzzer", "down")), cookie)
          + soap("/ovo", call('<RetrieveClusterInfo xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                              '</RetrieveClusterInfo>'), cookie))
    write(target, "reply_write_fails", [big, 0x01],
          soap("/ovo", call('<DumpDebugInfo xmlns="urn:ivex"><_this type="IvexOvoService">ovoService</_this>'
                            '</DumpDebugInfo>')))


# soap_dispatch: the first byte chooses the SOAPAction (its high three bits,
# 2: "urn:bindtest/1.0") and the read-part size (its low five bits).
BINDTEST = ('<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">'
            '<soapenv:Body><FetchLabel xmlns="urn:bindtest"><_this type="BindMachine">m-1</_this>'
            '%s</FetchLabel></soapenv:Body></soapenv:Envelope>')


def dtd_seeds():
    target = "soap_dispatch"
    declaration = '<?xml version="1.0" encoding="UTF-8"?>\n'
    cases = {
        "dtd_internal_entity": declaration + '<!DOCTYPE soapenv:Envelope [<!ENTITY who "m-1">]>\n'
        + BINDTEST % "<note>&who;</note>",
        "dtd_external_system": declaration + '<!DOCTYPE soapenv:Envelope SYSTEM "file:///etc/passwd">\n'
        + BINDTEST % "",
        "dtd_external_entity": declaration
        + '<!DOCTYPE soapenv:Envelope [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>\n'
        + BINDTEST % "<note>&xxe;</note>",
        "dtd_parameter_entity": declaration
        + '<!DOCTYPE soapenv:Envelope [<!ENTITY % p "<!ENTITY q \'x\'>"> %p; <!ELEMENT a (#PCDATA)>'
        '<!ATTLIST a b CDATA "c">]>\n' + BINDTEST % "<note>&q;</note>",
        "dtd_nested_entities": declaration + '<!DOCTYPE soapenv:Envelope [<!ENTITY a "aaaaaaaa">'
        '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">'
        '<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;">]>\n' + BINDTEST % "<note>&d;</note>",
        "dtd_public_comment": '<!-- c --><!DOCTYPE soapenv:Envelope PUBLIC "-//x//y" "http://a/b.dtd" '
        '[<!NOTATION n SYSTEM "n"><?pi x?>]>' + BINDTEST % "",
        "dtd_in_body": BINDTEST % '<!DOCTYPE note [<!ENTITY e "f">]><note>&e;</note>',
        "dtd_unclosed": declaration + '<!DOCTYPE soapenv:Envelope [<!ENTITY e "' + BINDTEST % "",
    }
    for name, text in cases.items():
        write(target, name, [0x40 | 0x0d], text.encode())


if __name__ == "__main__":
    dtd_seeds()
    http2_seeds()
    http1_seeds()
    soap_seeds()
