#!/usr/bin/python3
"""An independent client of the agent's own API: hand-written SOAP envelopes
over plain HTTP to the shipped agent, answers read with xml.etree only.

Usage: agent_wire_check.py AGENT_PROGRAM STANDIN_PROGRAM [GOLDENS_DIR]

The agent always reaches its host agent at "localhost":443 and serves on
"localhost":9089, so both run in a private network, mount and PID namespace
(unshare, as root; without root the check is skipped with status 77). The
namespace's first process is this script: when it ends, the kernel ends
every process left in it. Exits 0 when every check holds.

With AGENT_WIRE_CHECK_SHOW=1 every answer is printed.

GOLDENS_DIR (default tests/agent/service/goldens) holds the element inside
soapenv:Body of an answer; a golden element whose text is "*" stands for a
text that must match the pattern given in GOLDENS.
"""

import ctypes
import fcntl
import http.client
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

# The shared helpers sit next to this script; no bytecode in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from soapwire import (SOAP_ENV, XSD, XSI, XSI_TYPE, body_element, check, failures, finish, local,
                      make_certificate, request, space, stop)

# The agent API's namespace and the version id this client speaks.
API = "urn:ivex"
VERSION = "1.0"
SERVICE = '<_this type="IvexOvoService">ovoService</_this>'
COLLECTOR = '<_this type="PropertyCollector">propertyCollector</_this>'
SESSION_COOKIE = "quandrel_soap_session"
CSRF_HEADER = "Quandrel-CSRF-Token"
SOAP_PORT = 9089
ADMIN = ("root", "secret")
READER = ("reader", "readonly")
CLUSTER_STATES = ("Uninitialized", "Startup", "Slave", "Master", "IsolatedMaster")
# The whole run, from the first process on.
DEADLINE_SECONDS = 25
SKIPPED = 77
# Set: every answer is printed.
SHOW = os.environ.get("AGENT_WIRE_CHECK_SHOW") == "1"

# The frame a golden's element is put in: the one the agent's answers have.
GOLDEN_START = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"\n'
    ' xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"\n'
    ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"\n'
    ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
    '<soapenv:Body>\n')
GOLDEN_END = '\n</soapenv:Body>\n</soapenv:Envelope>'

# golden file: {element: pattern of the text it stands for}
GOLDENS = {
    "NotAuthenticated.xml": {},
    # A fresh agent without a host list: Uninitialized, so no masterId.
    "RetrieveClusterInfo.xml": {
        "hostListVersion": r"-?\d+",
        "configVersion": r"-?\d+",
        "vmMetadataVersion": r"-?\d+",
        "faultDomainId": r"[^<]*",
    },
    "RetrievePropertiesEx.xml": {},
}


def q(name):
    return "{%s}%s" % (API, name)


# ---- The namespace

def bring_loopback_up():
    """ip link set lo up, without the ip command."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def die_with_parent():
    """SIGKILL when the parent ends, which takes the namespace's first
    process with it (unshare --kill-child) and so every process in it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def enter_namespace(arguments):
    """Runs this script again as the first process of fresh namespaces."""
    if os.geteuid() != 0:
        print("SKIPPED: the agent wire check needs root for its private network namespace")
        return SKIPPED
    unshare = shutil.which("unshare")
    if unshare is None:
        print("SKIPPED: no unshare command for the private network namespace")
        return SKIPPED
    command = [unshare, "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--",
               sys.executable, os.path.abspath(__file__), "--inside"] + arguments
    try:
        return subprocess.run(command, timeout=DEADLINE_SECONDS + 20, preexec_fn=die_with_parent).returncode
    except subprocess.TimeoutExpired:
        print("FAIL: the check did not end in time")
        return 1


# ---- The processes

def wait_for_line(path, line, process, deadline):
    while time.monotonic() < deadline and process.poll() is None:
        with open(path, "rb") as f:
            if line in f.read().split(b"\n"):
                return True
        time.sleep(0.05)
    return False


def tail(path, lines=40):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return "(no %s)" % path
    return "\n".join(text.splitlines()[-lines:])


def make_files(work):
    """The agent's directories and the host's certificate, which both use:
    the agent checks the host agent's certificate by the host's thumbprint."""
    paths = {name: os.path.join(work, name) for name in
             ("cfg", "ssl", "run", "log", "install", "kelpd-state", "kelpd-journal")}
    for path in paths.values():
        os.makedirs(path)
    ssl_dir = paths["ssl"]
    make_certificate(ssl_dir)
    shutil.copyfile(os.path.join(ssl_dir, "rui.crt"), os.path.join(ssl_dir, "castore.pem"))
    with open(os.path.join(paths["cfg"], "ovo.cfg"), "w") as f:
        f.write("<ConfigRoot><log><directory>%s</directory><name>ovo</name>"
                "<outputToConsole>false</outputToConsole></log></ConfigRoot>" % paths["log"])
    # The agent refuses to start without a result-filter table.
    with open(os.path.join(paths["install"], "yoxResultFilter.xml"), "w") as f:
        f.write('<obj xmlns:xsd="%s" xmlns:xsi="%s" xmlns="%s" versionId="%s" xsi:type="ArrayOfKeyAnyValue">'
                '<KeyAnyValue xsi:type="KeyAnyValue"><key>zeb.Datastore.Info/freeSpace</key>'
                '<value xsi:type="xsd:long">1</value></KeyAnyValue></obj>' % (XSD, XSI, API, VERSION))
    return paths


def agent_environment(paths):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("OVO_")}
    environment.update({
        "OVO_CONFIG_DIRECTORY": paths["cfg"],
        "OVO_SSL_DIRECTORY": paths["ssl"],
        "OVO_PID_FILE": os.path.join(paths["run"], "quandrel-ovo.PID"),
        "OVO_INSTALL_ROOT": paths["install"] + "/",
        "OVO_SIMULATOR_MARKER": os.path.join(paths["cfg"], "mockupZurHost.txt"),
    })
    return environment


# ---- The client

class Answer:
    def __init__(self, operation, status, data):
        self.operation = operation
        self.status = status
        self.data = data
        self.body = body_element(operation, data)

    def element(self):
        return self.body if self.body is not None else ET.Element("missing")


class Client:
    """One HTTP connection; the session cookie the agent hands out goes back
    with every later request, with the same CSRF token every time."""

    def __init__(self, token):
        self.connection = http.client.HTTPConnection("127.0.0.1", SOAP_PORT, timeout=15)
        self.token = token
        self.cookie = None
        self.set_cookies = []

    def close(self):
        self.connection.close()

    def post(self, operation, inner, token=None):
        body = request(API, operation, inner)
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"%s/%s"' % (API, VERSION),
                   "Host": "localhost:%d" % SOAP_PORT, CSRF_HEADER: token if token is not None else self.token}
        if self.cookie:
            headers["Cookie"] = self.cookie
        self.connection.request("POST", "/ovo", body=body.encode(), headers=headers)
        response = self.connection.getresponse()
        data = response.read()
        cookies = [v for k, v in response.getheaders() if k.lower() == "set-cookie"]
        self.set_cookies.append(cookies)
        if SHOW:
            print("---- %s (token %r): HTTP %d %r\n%s" % (operation, headers[CSRF_HEADER], response.status, cookies,
                                                         data.decode("utf-8", "replace")))
        for cookie in cookies:
            name, _, rest = cookie.partition("=")
            if name.strip() == SESSION_COOKIE:
                self.cookie = SESSION_COOKIE + "=" + rest.split(";", 1)[0]
        kind = response.getheader("Content-Type")
        check(kind == "text/xml; charset=utf-8",
              "%s: Content-Type text/xml; charset=utf-8 (got %r)" % (operation, kind))
        return Answer(operation, response.status, data)

    def call(self, operation, inner, token=None):
        """A call that must succeed: HTTP 200 and <operation>Response."""
        answer = self.post(operation, inner, token)
        check(answer.status == 200, "%s answers HTTP 200 (got %d): %r" % (operation, answer.status, answer.data[:600]))
        element = answer.element()
        check(element.tag == q(operation + "Response"),
              "%s: the answer element is %s (got %s)" % (operation, q(operation + "Response"), element.tag))
        return answer

    def refused(self, operation, inner, fault, token=None):
        """A call that must fail with the fault (wire name): HTTP 500 and its
    SOAP fault; the fault's detail element (None when there is none)."""
        answer = self.post(operation, inner, token)
        check(answer.status == 500, "%s answers HTTP 500 (got %d): %r" % (operation, answer.status, answer.data[:600]))
        return check_fault(operation, answer.element(), fault)


def returnvals(operation, answer):
    element = answer.element()
    values = [c for c in element if c.tag == q("returnval")]
    check(len(values) == len(list(element)), "%s: only returnval elements in the answer" % operation)
    return values


def xsi_type(element):
    """The xsi:type as (namespace, name). The envelope declares only the xsd
    prefix; a bare name is in the default namespace, which the answer's
    elements are in (xml.etree keeps no declarations to look up)."""
    value = element.get(XSI_TYPE)
    if value is None:
        return None
    prefix, _, name = value.rpartition(":")
    if prefix == "xsd":
        return (XSD, name)
    return (space(element.tag) if not prefix else "undeclared prefix " + prefix, name)


def check_fault(operation, element, fault):
    """soapenv:Fault with faultcode ServerFaultCode, a faultstring, and
    detail holding the one element <fault>Fault of xsi:type <fault>, both
    in the version's namespace, whichever package declares the fault."""
    what = "%s's fault" % operation
    if not check(element.tag == "{%s}Fault" % SOAP_ENV, "%s is soapenv:Fault (got %s)" % (what, element.tag)):
        return None
    names = [c.tag for c in element]
    check(names == ["faultcode", "faultstring", "detail"],
          "%s holds faultcode, faultstring, detail unqualified, in order (got %r)" % (what, names))
    check(element.findtext("faultcode") == "ServerFaultCode",
          "%s: faultcode ServerFaultCode (got %r)" % (what, element.findtext("faultcode")))
    detail = element.find("detail")
    inner = list(detail) if detail is not None else []
    if not check(len(inner) == 1, "%s: detail holds one element (got %d)" % (what, len(inner))):
        return None
    check(inner[0].tag == q(fault + "Fault"), "%s: the detail element is %s (got %s)" % (what, q(fault + "Fault"),
                                                                                       inner[0].tag))
    check(xsi_type(inner[0]) == (API, fault),
          "%s: the detail's xsi:type is %s in %s (got %r)" % (what, fault, API, inner[0].get(XSI_TYPE)))
    return inner[0]


# ---- Goldens

def canonical(text):
    return ET.canonicalize(text, strip_text=True, rewrite_prefixes=True, qname_aware_attrs=[XSI_TYPE])


def wildcard(text, element, pattern):
    """The text with the element's content replaced by "*" when it matches."""
    found = re.compile(r"(<(?:[\w.-]+:)?" + element + r"(?:\s[^>]*)?>)([^<]*)(</(?:[\w.-]+:)?" + element + ">)")
    match = found.search(text)
    if match is None or re.fullmatch(pattern, match.group(2)) is None:
        return text, False
    return text[:match.start(2)] + "*" + text[match.end(2):], True


def compare_golden(goldens, name, answer):
    text = answer.data.decode("utf-8", "replace")
    for element, pattern in GOLDENS[name].items():
        text, matched = wildcard(text, element, pattern)
        check(matched, "%s: <%s> holds a text of the pattern %r" % (name, element, pattern))
    try:
        with open(os.path.join(goldens, name), encoding="utf-8") as f:
            expected = f.read().strip()
    except OSError as error:
        check(False, "%s: the golden is readable (%s); the answer:\n%s" % (name, error, text))
        return
    try:
        want = canonical(GOLDEN_START + expected + GOLDEN_END)
        got = canonical(text)
    except ET.ParseError as error:
        check(False, "%s: readable (%s)" % (name, error))
        return
    if check(want == got, "%s is the golden" % name):
        print("same %s" % name)
    else:
        print("  golden: %s\n  answer: %s" % (want, got))


# ---- The checks

def property_read(path):
    return (COLLECTOR + "<specSet><propSet><type>IvexOvoService</type><pathSet>%s</pathSet></propSet>"
            '<objectSet><obj type="IvexOvoService">ovoService</obj></objectSet></specSet>'
            "<options></options>" % path)


def login(user, password):
    return "%s<username>%s</username><password>%s</password><kelpdPort>443</kelpdPort>" % (SERVICE, user, password)


def first_answer(agent, deadline):
    """The first RetrieveClusterInfo the agent answers, retried while its
    SOAP port is not yet open."""
    while time.monotonic() < deadline and agent.poll() is None:
        client = Client(secrets.token_hex(16))
        try:
            return client, client.post("RetrieveClusterInfo", SERVICE)
        except (ConnectionError, OSError, http.client.HTTPException):
            client.close()
            time.sleep(0.1)
    return None, None


def exercise(goldens, agent, deadline):
    client, answer = first_answer(agent, deadline)
    if not check(answer is not None, "the agent answers on port %d" % SOAP_PORT):
        return
    # Before a login: the agent API's NotAuthenticated, for the service and the collector.
    check(answer.status == 500, "RetrieveClusterInfo before a login answers HTTP 500 (got %d)" % answer.status)
    check_fault("RetrieveClusterInfo before a login", answer.element(), "IvexFaultNotAuthenticated")
    compare_golden(goldens, "NotAuthenticated.xml", answer)
    client.refused("RetrievePropertiesEx", property_read("clusterState"), "IvexFaultNotAuthenticated")

    # A refused login (the host agent refuses the password) leaves the caller
    # without a session.
    client.refused("OvoServiceLogin", login(ADMIN[0], "wrong"), "HostCommunication")
    check(client.cookie is None, "a refused login sets no session cookie (got %r)" % client.set_cookies[-1])
    client.refused("RetrieveClusterInfo", SERVICE, "IvexFaultNotAuthenticated")

    # The administrator's login: an empty answer that sets the session cookie,
    # bound to this request's token.
    answer = client.call("OvoServiceLogin", login(*ADMIN))
    check(len(list(answer.element())) == 0, "OvoServiceLoginResponse is empty (got %r)" % answer.data[:400])
    check(client.cookie is not None, "the login answer sets the cookie %s (got %r)" % (SESSION_COOKIE,
                                                                                   client.set_cookies[-1]))
    session_cookie = client.cookie

    info_answer = client.call("RetrieveClusterInfo", SERVICE)
    values = returnvals("RetrieveClusterInfo", info_answer)
    if check(len(values) == 1, "RetrieveClusterInfo answers one returnval (got %d)" % len(values)):
        info = values[0]
        check(XSI_TYPE not in info.attrib, "the cluster info is of its declared type: no xsi:type")
        fields = [local(c.tag) for c in info]
        state = info.findtext(q("clusterState"))
        expected = ["clusterState"] + (["masterId"] if state in ("Master", "Slave") else []) + \
            ["hostListVersion", "configVersion", "vmMetadataVersion", "faultDomainId"]
        check(fields == expected, "the cluster info's fields in schema order (got %r)" % fields)
        check(all(space(c.tag) == API for c in info), "the cluster info's fields are in %s" % API)
        check(state in CLUSTER_STATES, "clusterState is a state name (got %r)" % state)
        compare_golden(goldens, "RetrieveClusterInfo.xml", info_answer)

    # The service's property through the collector.
    read = client.call("RetrievePropertiesEx", property_read("clusterState"))
    values = returnvals("RetrievePropertiesEx", read)
    if check(len(values) == 1, "the property read answers one returnval (got %d)" % len(values)):
        objects = values[0].findall(q("objects"))
        check(len(objects) == 1 and len(list(values[0])) == 1,
              "the result holds one object and nothing else (got %r)" % [local(c.tag) for c in values[0]])
        if objects:
            obj = objects[0].find(q("obj"))
            check(obj is not None and obj.get("type") == "IvexOvoService" and obj.text == "ovoService",
                  "the object is IvexOvoService ovoService (got %r)" %
                  ((None if obj is None else (obj.attrib, obj.text)),))
            props = objects[0].findall(q("propSet"))
            check(len(props) == 1, "one property (got %d)" % len(props))
            if props:
                check(props[0].findtext(q("name")) == "clusterState",
                      "the property is clusterState (got %r)" % props[0].findtext(q("name")))
                val = props[0].find(q("val"))
                check(val is not None and xsi_type(val) == (XSD, "string"),
                      "a string under any type is xsd:string (got %r)" % (None if val is None else val.attrib))
                check(val is not None and val.text in CLUSTER_STATES,
                      "the property's value is a state name (got %r)" % (None if val is None else val.text))
    compare_golden(goldens, "RetrievePropertiesEx.xml", read)
    detail = client.refused("RetrievePropertiesEx", property_read("noSuchProperty"), "InvalidProperty")
    if detail is not None:
        check(detail.findtext(q("name")) == "noSuchProperty",
              "InvalidProperty names the property (got %r)" % detail.findtext(q("name")))

    # The session is bound to its token: the cookie with another one, or
    # with none, is not that session; with the token again it is.
    client.refused("RetrieveClusterInfo", SERVICE, "IvexFaultNotAuthenticated", token=secrets.token_hex(16))
    client.refused("RetrieveClusterInfo", SERVICE, "IvexFaultNotAuthenticated", token="")
    client.call("RetrieveClusterInfo", SERVICE)
    check(client.cookie == session_cookie, "the session keeps its cookie (got %r)" % client.cookie)
    # Without the cookie the token alone is no session either.
    client.cookie = None
    client.refused("RetrieveClusterInfo", SERVICE, "IvexFaultNotAuthenticated")
    client.close()

    # A user without the administrator role is logged in but may not call.
    reader = Client(secrets.token_hex(16))
    reader.post("RetrieveClusterInfo", SERVICE)
    reader.call("OvoServiceLogin", login(*READER))
    reader.refused("RetrieveClusterInfo", SERVICE, "NoPermission")
    reader.close()
    check(agent.poll() is None, "the agent still runs (status %r)" % agent.poll())


def run(agent_program, standin_program, goldens, work):
    deadline = time.monotonic() + DEADLINE_SECONDS
    bring_loopback_up()
    paths = make_files(work)
    standin_out = os.path.join(work, "kelpd.out")
    agent_out = os.path.join(work, "agent.out")
    standin = agent = None
    try:
        with open(standin_out, "wb") as out:
            standin = subprocess.Popen([standin_program, "--cert-dir", paths["ssl"],
                                        "--journal-dir", paths["kelpd-journal"], "--state-dir", paths["kelpd-state"],
                                        "--user", "%s:%s:-1" % ADMIN, "--user", "%s:%s:2" % READER],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        if not check(wait_for_line(standin_out, b"ready", standin, deadline), "the stand-in is ready"):
            print(tail(standin_out))
            return
        with open(agent_out, "wb") as out:
            agent = subprocess.Popen([agent_program], cwd=work, env=agent_environment(paths),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            exercise(goldens, agent, deadline)
        finally:
            # A call that timed out raises: its logs matter most.
            if failures or sys.exc_info()[0] is not None:
                print("---- agent output\n%s\n---- agent log\n%s\n---- stand-in output\n%s" %
                      (tail(agent_out), tail(os.path.join(paths["log"], "ovo.log"), 200), tail(standin_out)))
    finally:
        stop(agent)
        stop(standin)


def main():
    arguments = sys.argv[1:]
    inside = arguments[:1] == ["--inside"]
    if inside:
        arguments = arguments[1:]
    if len(arguments) not in (2, 3):
        print(__doc__)
        return 2
    if not inside:
        return enter_namespace(arguments)
    goldens = arguments[2] if len(arguments) == 3 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "agent", "service", "goldens")
    # Ended from outside (the outer timeout): the processes go with the namespace.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="agent-wire-") as work:
        run(os.path.abspath(arguments[0]), os.path.abspath(arguments[1]), goldens, work)
    return finish("agent wire check passed")


if __name__ == "__main__":
    sys.exit(main())
