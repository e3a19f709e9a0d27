#!/usr/bin/python3
"""An independent client of the stand-in host agent: hand-written SOAP
envelopes over TLS, answers read with xml.etree only.

Usage: wire_check.py STANDIN_PROGRAM
Makes its certificate with the openssl command, starts the stand-in on free
loopback ports in a private directory, and exits 0 when every check holds.
"""

import hashlib
import http.client
import os
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

# The shared helpers sit next to this script; no bytecode in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from soapwire import (SOAP_ENV, XSI_TYPE, body_element, check, finish, local, make_certificate, request,
                      space, stop)

# The host API's namespace of the version this client speaks.
API = "urn:zeb25"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def q(name):
    return "{%s}%s" % (API, name)


class Session:
    """One TLS connection with the session cookie the server hands out."""

    def __init__(self, port, thumbprint):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        # The certificate is checked by its thumbprint, as the agent does.
        context.verify_mode = ssl.CERT_NONE
        self.connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)
        self.connection.connect()
        seen = hashlib.sha1(self.connection.sock.getpeercert(binary_form=True)).hexdigest()
        check(seen == thumbprint, "server certificate SHA-1 thumbprint %s is the host's %s" % (seen, thumbprint))
        self.cookie = None
        self.sent = []

    def call(self, operation, inner, expect_status=200):
        body = request(API, operation, inner)
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"%s"' % API[4:]}
        if self.cookie:
            headers["Cookie"] = self.cookie
        self.connection.request("POST", "/sdk", body=body.encode(), headers=headers)
        response = self.connection.getresponse()
        data = response.read()
        self.sent.append((operation, body.encode()))
        cookie = response.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";", 1)[0]
        check(response.status == expect_status,
              "%s answers HTTP %d (got %d): %s" % (operation, expect_status, response.status, data[:400]))
        element = body_element(operation, data)
        return element if element is not None else ET.Element("missing")


def returnval(operation, answer, count=1):
    check(answer.tag == q(operation + "Response"),
          "%s: the answer element is %s, not %s" % (operation, q(operation + "Response"), answer.tag))
    values = [c for c in answer if c.tag == q("returnval")]
    check(len(values) == count and len(values) == len(list(answer)),
          "%s: %d returnval element(s) and nothing else" % (operation, count))
    return values[0] if values else ET.Element("missing")


def child(element, name):
    found = element.find(q(name))
    check(found is not None, "<%s> holds <%s>" % (local(element.tag), name))
    return found if found is not None else ET.Element("missing")


def moref(element, kind, what, value=None):
    """A reference to a managed type: its type attribute, and xsi:type
    ManagedObjectReference, since the declared type is not the bare reference
    type (the reference namespace is the version's, so no prefix)."""
    check(element.get("type") == kind, "%s has type=%r (got %r)" % (what, kind, element.get("type")))
    check(element.get(XSI_TYPE) == "ManagedObjectReference",
          "%s has xsi:type ManagedObjectReference (got %r)" % (what, element.get(XSI_TYPE)))
    if value is not None:
        check(element.text == value, "%s is %r (got %r)" % (what, value, element.text))
    return element.text


def control(state_dir, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(os.path.join(state_dir, "control"))
        s.sendall((command + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            part = s.recv(256)
            if not part:
                break
            answer += part
    return answer.decode().strip()


def wait_for_updates(session, version):
    options = "<options><maxWaitSeconds>5</maxWaitSeconds></options>"
    inner = '<_this type="PropertyCollector">propertyCollector</_this>'
    if version is not None:
        inner += "<version>%s</version>" % version
    return session.call("WaitForUpdatesEx", inner + options)


def changes_of(update_set):
    """(obj type, obj id, kind, [(name, op, val element)]) of every object update."""
    seen = []
    for filter_update in update_set.findall(q("filterSet")):
        for object_update in filter_update.findall(q("objectSet")):
            obj = object_update.find(q("obj"))
            kind = object_update.find(q("kind"))
            changes = []
            for change in object_update.findall(q("changeSet")):
                changes.append((change.findtext(q("name")), change.findtext(q("op")), change.find(q("val"))))
            seen.append((obj.get("type") if obj is not None else None, obj.text if obj is not None else None,
                         kind.text if kind is not None else None, changes))
    return seen


def run(program, work):
    certs = os.path.join(work, "certs")
    volumes = os.path.join(work, "volumes")
    state = os.path.join(work, "state")
    journal = os.path.join(work, "journal")
    capture = os.path.join(work, "capture")
    for directory in (certs, os.path.join(volumes, "ds1", "vm1"), state, journal):
        os.makedirs(directory)
    with open(os.path.join(volumes, "ds1", "vm1", "vm1.cfg"), "w") as f:
        f.write("config")
    make_certificate(certs)
    with open(os.path.join(certs, "rui.crt")) as f:
        thumbprint = hashlib.sha1(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    port = free_port()
    sdk_port = free_port()
    while sdk_port == port:
        sdk_port = free_port()
    # The power-on task lasts long enough to be seen running on a loaded machine.
    child = subprocess.Popen([program, "--cert-dir", certs, "--journal-dir", journal, "--state-dir", state,
                              "--volumes", volumes, "--port", str(port), "--sdk-port", str(sdk_port),
                              "--vm", "[ds1] vm1/vm1.cfg", "--task-delay", "1500", "--capture-dir", capture],
                             stdout=subprocess.PIPE)
    try:
        # Log lines may come before the ready line.
        line = child.stdout.readline()
        while line and line != b"ready\n":
            line = child.stdout.readline()
        if not check(line == b"ready\n", "the stand-in is ready"):
            return
        exercise(Session(port, thumbprint), state, capture, sdk_port)
    finally:
        stop(child)


def exercise(session, state, capture, sdk_port):
    # The content: references by type, about as its declared type.
    content = returnval("RetrieveServiceContent", session.call(
        "RetrieveServiceContent", '<_this type="ServiceInstance">ServiceInstance</_this>'))
    check(space(content.tag) == API[4:] or space(content.tag) == API, "returnval is in the API namespace")
    moref(child(content, "rootFolder"), "Folder", "rootFolder", "group-d1")
    moref(child(content, "propertyCollector"), "PropertyCollector", "propertyCollector", "propertyCollector")
    session_manager = moref(child(content, "sessionManager"), "SessionManager", "sessionManager")
    about = child(content, "about")
    check(XSI_TYPE not in about.attrib, "about is of its declared type: no xsi:type")
    check(about.findtext(q("version")) == "7.0.2", "about.version is 7.0.2")
    check(about.findtext(q("apiType")) == "HostAgent", "about.apiType is HostAgent")

    # The ticket and its file.
    ticket = returnval("AcquireLocalTicket", session.call(
        "AcquireLocalTicket",
        '<_this type="SessionManager">%s</_this><userName>yoxuser</userName>' % session_manager))
    principal = ticket.findtext(q("userName")) or ""
    check(principal.startswith("ticket-") and principal != "yoxuser",
          "the ticket's userName is its own principal, not the name asked (got %r)" % principal)
    path = ticket.findtext(q("passwordFilePath")) or ""
    check(os.path.isabs(path), "the ticket names an absolute password file")
    mode = stat.S_IMODE(os.stat(path).st_mode)
    check(mode == 0o600, "the password file is 0600 (got %o)" % mode)
    with open(path) as f:
        password = f.read()
    check(len(password) == 600, "the password file holds 600 bytes (got %d)" % len(password))

    # Login as the ticket's principal with its first 512 bytes; refused ones
    # first: the whole file, and the account's own name with the ticket.
    def login(user, secret, expect_status=200):
        return session.call("Login", '<_this type="SessionManager">%s</_this><userName>%s</userName>'
                            "<password>%s</password>" % (session_manager, user, secret), expect_status=expect_status)
    for user, secret, what in ((principal, password, "the whole file"),
                               ("yoxuser", password[:512], "the ticket under the account's name")):
        refused = login(user, secret, expect_status=500)
        check(refused.tag == "{%s}Fault" % SOAP_ENV, "%s is refused with a SOAP fault" % what)
        detail = refused.find("detail")
        check(detail is not None and len(detail) == 1 and local(detail[0].tag) == "InvalidLoginFault",
              "the refusal of %s has the detail InvalidLoginFault" % what)
    user = returnval("Login", login(principal, password[:512]))
    check(user.findtext(q("userName")) == "yoxuser", "Login answers the user session of yoxuser, the host's name")
    check(session.cookie is not None and session.cookie.startswith("quandrel_soap_session="),
          "the session cookie is quandrel_soap_session (got %r)" % session.cookie)

    # A filter over the VMs of the VM folder; its reference, then the first wait.
    filter_ref = returnval("CreateFilter", session.call(
        "CreateFilter",
        '<_this type="PropertyCollector">propertyCollector</_this>'
        "<spec><propSet><type>VirtualMachine</type><pathSet>runtime.powerState</pathSet>"
        "<pathSet>config.files.vmPathName</pathSet></propSet>"
        '<objectSet><obj type="Folder">ha-folder-vm</obj><skip>true</skip>'
        '<selectSet xsi:type="TraversalSpec"><name>children</name><type>Folder</type>'
        "<path>childEntity</path><skip>false</skip></selectSet></objectSet></spec>"
        "<partialUpdates>false</partialUpdates>"))
    moref(filter_ref, "PropertyFilter", "the filter reference")
    first = returnval("WaitForUpdatesEx", wait_for_updates(session, None))
    check(XSI_TYPE not in first.attrib, "the update set is of its declared type: no xsi:type")
    version = first.findtext(q("version"))
    check(bool(version), "the update set has a version")
    updates = changes_of(first)
    check(len(updates) == 1, "one object update (got %d)" % len(updates))
    if updates:
        kind, moid, what, changes = updates[0]
        check((kind, moid, what) == ("VirtualMachine", "1", "enter"), "VM 1 enters (got %r)" % ((kind, moid, what),))
        by_name = {name: (op, val) for name, op, val in changes}
        check(set(by_name) == {"runtime.powerState", "config.files.vmPathName"}, "both paths reported")
        op, val = by_name.get("runtime.powerState", (None, ET.Element("missing")))
        check(op == "assign", "the power state is assigned")
        # A value whose declared type is any type carries its xsi:type.
        check(val.get(XSI_TYPE) == "VirtualMachinePowerState",
              "the power state's xsi:type is VirtualMachinePowerState (got %r)" % val.get(XSI_TYPE))
        check(val.text == "poweredOff", "the VM is powered off")
        op, val = by_name.get("config.files.vmPathName", (None, ET.Element("missing")))
        check(val.get(XSI_TYPE) == "xsd:string", "a string under any type is xsd:string (got %r)" % val.get(XSI_TYPE))
        check(val.text == "[ds1] vm1/vm1.cfg", "the VM's path")

    # Power-on: a task reference, followed through its info to success.
    task = returnval("PowerOnVM_Task", session.call("PowerOnVM_Task", '<_this type="VirtualMachine">1</_this>'))
    task_id = moref(task, "Task", "the power-on's task")
    returnval("CreateFilter", session.call(
        "CreateFilter",
        '<_this type="PropertyCollector">propertyCollector</_this>'
        '<spec><propSet><type>Task</type><pathSet>info</pathSet></propSet>'
        '<objectSet><obj type="Task">%s</obj></objectSet></spec><partialUpdates>false</partialUpdates>' % task_id))
    states = []
    powered = None
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and "success" not in states and "error" not in states:
        update_set = returnval("WaitForUpdatesEx", wait_for_updates(session, version))
        version = update_set.findtext(q("version")) or version
        for kind, moid, _, changes in changes_of(update_set):
            for name, _, val in changes:
                if kind == "Task" and moid == task_id and name == "info":
                    check(val.get(XSI_TYPE) == "TaskInfo", "the task's info is xsi:type TaskInfo")
                    states.append(val.findtext(q("state")))
                    entity = val.find(q("entity"))
                    if entity is not None:
                        moref(entity, "VirtualMachine", "the task's entity", "1")
                    moref(child(val, "task"), "Task", "the info's task", task_id)
                if kind == "VirtualMachine" and name == "runtime.powerState":
                    powered = val.text
    check(states and states[-1] == "success", "the power-on task ends in success (states %r)" % states)
    check("queued" in states or "running" in states, "the task was seen before its end (states %r)" % states)
    check(powered == "poweredOn", "the VM's power state became poweredOn (got %r)" % powered)

    # The proxy's list: one entry a namespace; a second AddEndpoint of it is
    # refused with AlreadyExists naming it, and the first entry stays.
    def endpoint(port):
        return ('<_this type="ProxyService">proxyService</_this><endpoint xsi:type="ProxyServiceLocalServiceSpec">'
                "<serverNamespace>/ovo</serverNamespace><accessMode>httpsOnly</accessMode><port>%d</port>"
                "</endpoint>" % port)
    added = session.call("AddEndpoint", endpoint(9089))
    check(added.tag == q("AddEndpointResponse") and len(list(added)) == 0, "AddEndpoint answers an empty response")
    again = session.call("AddEndpoint", endpoint(9189), expect_status=500)
    detail = again.find("detail")
    fault = detail[0] if detail is not None and len(detail) == 1 else ET.Element("missing")
    check(local(fault.tag) == "AlreadyExistsFault", "a second /ovo is refused with AlreadyExistsFault (got %s)"
          % local(fault.tag))
    check(fault.findtext(q("name")) == "/ovo", "the refusal names the namespace (got %r)" % fault.findtext(q("name")))
    listed = returnval("Fetch", session.call(
        "Fetch", '<_this type="ProxyService">proxyService</_this><prop>endpointList</prop>'))
    check(listed.get(XSI_TYPE) == "ArrayOfProxyServiceEndpointSpec",
          "the list is an ArrayOfProxyServiceEndpointSpec (got %r)" % listed.get(XSI_TYPE))
    entries = [(e.findtext(q("serverNamespace")), e.findtext(q("port"))) for e in listed
               if e.tag == q("ProxyServiceEndpointSpec")]
    check(entries.count(("/ovo", "9089")) == 1 and [n for n, _ in entries].count("/ovo") == 1,
          "the list holds /ovo once, at its first port (got %r)" % entries)

    # Sessions end: the next call of an ended session is refused.
    check(control(state, "end-sessions") == "ok 1", "end-sessions ends the one logged-in session")
    ended = session.call("RetrieveInternalContent", '<_this type="ServiceInstance">ServiceInstance</_this>',
                         expect_status=500)
    detail = ended.find("detail")
    check(detail is not None and len(detail) == 1 and local(detail[0].tag) == "NotAuthenticatedFault",
          "a call of the ended session is refused with NotAuthenticatedFault")

    # The content without about, as no schema-valid writer sends it.
    check(control(state, "no-about on") == "ok", "no-about on")
    bare = returnval("RetrieveServiceContent", session.call(
        "RetrieveServiceContent", '<_this type="ServiceInstance">ServiceInstance</_this>'))
    check(bare.find(q("about")) is None, "the hand-written content has no about")
    moref(child(bare, "rootFolder"), "Folder", "rootFolder without about", "group-d1")
    moref(child(bare, "sessionManager"), "SessionManager", "sessionManager without about")
    check(control(state, "no-about off") == "ok", "no-about off")

    # The service-state page, present and then missing.
    for missing, status in (("off", 200), ("on", 404)):
        control(state, "no-service-state " + missing)
        plain = http.client.HTTPConnection("127.0.0.1", sdk_port, timeout=10)
        plain.request("GET", "/sdk/service")
        answer = plain.getresponse()
        answer.read()
        check(answer.status == status, "/sdk/service answers %d with no-service-state %s (got %d)"
              % (status, missing, answer.status))
        plain.close()

    # The capture holds each body as sent, in order, under its operation.
    names = sorted(n for n in os.listdir(capture))
    check(len(names) == len(session.sent), "one capture per request (%d for %d)" % (len(names), len(session.sent)))
    for index, (name, (operation, body)) in enumerate(zip(names, session.sent)):
        check(name == "%06d-%s.xml" % (index + 1, operation), "capture %d is named %s" % (index + 1, name))
        with open(os.path.join(capture, name), "rb") as f:
            check(f.read() == body, "capture %s holds the bytes sent" % name)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as work:
        run(sys.argv[1], work)
    return finish("wire check passed")


if __name__ == "__main__":
    sys.exit(main())
