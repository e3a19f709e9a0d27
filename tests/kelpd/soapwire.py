"""What the wire checks share: the SOAP envelope they send, reading the
body of an answer, the record of failed checks, the host's certificate and
ending a child process."""

import os
import subprocess
import xml.etree.ElementTree as ET

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
XSI_TYPE = "{%s}type" % XSI

ENVELOPE = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
    ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
    ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
    "<soapenv:Body>%s</soapenv:Body></soapenv:Envelope>"
)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def finish(passed):
    """The exit status of a check: 1 with the count of failed checks."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print(passed)
    return 0


def local(tag):
    return tag.split("}", 1)[-1]


def space(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def request(api, operation, inner):
    """The envelope of a call of the operation in the API's namespace."""
    return ENVELOPE % ('<%s xmlns="%s">%s</%s>' % (operation, api, inner, operation))


def body_element(operation, data):
    """The one element in soapenv:Body of an answer; None, with the failed
    check, when the answer is not such an envelope."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        check(False, "%s: the answer is XML (%s): %r" % (operation, error, data[:400]))
        return None
    check(root.tag == "{%s}Envelope" % SOAP_ENV, "%s: the root is soapenv:Envelope" % operation)
    bodies = [c for c in root if c.tag == "{%s}Body" % SOAP_ENV]
    if not check(len(bodies) == 1, "%s: one soapenv:Body" % operation):
        return None
    children = list(bodies[0])
    if not check(len(children) == 1, "%s: the body holds one element" % operation):
        return None
    return children[0]


def make_certificate(directory):
    """A self-signed rui.crt with its key rui.key in the directory."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(directory, "rui.key"), "-out", os.path.join(directory, "rui.crt"), "-days", "2",
                    "-subj", "/CN=localhost"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.kill()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        print("FAIL: process %d did not end after SIGKILL" % process.pid)
