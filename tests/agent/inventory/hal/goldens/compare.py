#!/usr/bin/python3
"""Compares the hand-written golden requests with the request bodies the
stand-in host agent captured from the agent.

compare.py CAPTURE_DIR [GOLDENS_DIR]

Each golden holds the element inside soapenv:Body; it is framed by the
envelope every request carries. The captured request loses its header, if
any; both documents are canonicalized (prefixes rewritten, xsi:type read as a
QName, whitespace stripped) and must be equal. A golden element whose text is
"*" stands for a text that must match the pattern given below (a ticket's
principal and password, a path under the test's own directory).
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

XSI = "{http://www.w3.org/2001/XMLSchema-instance}type"

ENVELOPE_START = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"\n'
    ' xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"\n'
    ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"\n'
    ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
    '<soapenv:Body>\n')
ENVELOPE_END = '\n</soapenv:Body>\n</soapenv:Envelope>'

# golden file: (operation, which capture of it, 1 first; {element: pattern})
GOLDENS = {
    "RetrieveContent.xml": ("RetrieveServiceContent", 1, {}),
    "AcquireLocalTicket.xml": ("AcquireLocalTicket", 1, {}),
    "Login.xml": ("Login", 1, {"userName": r"ticket-[0-9a-f]{16}", "password": r"[^<]{1,512}"}),
    "RetrieveInternalContent.xml": ("RetrieveInternalContent", 1, {}),
    # The third filter is the VM listener's (host, datastore, VM, pool, tasks).
    "CreateFilter-vm.xml": ("CreateFilter", 3, {}),
    "WaitForUpdatesEx-first.xml": ("WaitForUpdatesEx", 1, {}),
    "PowerOnVM_Task.xml": ("PowerOnVM_Task", 1, {}),
    "RegisterVM_Task.xml": ("RegisterVM_Task", 1, {"path": r"\[\]/\S*/ds1/new/new\.cfg"}),
}


def canonical(text):
    return ET.canonicalize(text, strip_text=True, rewrite_prefixes=True, qname_aware_attrs=[XSI])


def captured(directory, operation, which):
    names = sorted(n for n in os.listdir(directory) if re.fullmatch(r"\d{6}-" + re.escape(operation) + r"\.xml", n))
    if len(names) < which:
        return None, None
    with open(os.path.join(directory, names[which - 1]), "rb") as f:
        return names[which - 1], f.read().decode("utf-8")


def wildcard(text, element, pattern):
    """The text with the element's content replaced by "*" when it matches."""
    found = re.compile(r"(<(?:[\w.-]+:)?" + element + r"(?:\s[^>]*)?>)([^<]*)(</(?:[\w.-]+:)?" + element + ">)")
    match = found.search(text)
    if match is None or re.fullmatch(pattern, match.group(2)) is None:
        return text, False
    return text[:match.start(2)] + "*" + text[match.end(2):], True


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    captures = sys.argv[1]
    goldens = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.abspath(__file__))
    failed = 0
    for golden, (operation, which, patterns) in GOLDENS.items():
        name, body = captured(captures, operation, which)
        if body is None:
            print("MISSING %s: no capture %d of %s" % (golden, which, operation))
            failed += 1
            continue
        body = re.sub(r"<(?:[\w.-]+:)?Header[\s>][\s\S]*?</(?:[\w.-]+:)?Header>\s*", "", body, count=1)
        ok = True
        for element, pattern in patterns.items():
            body, matched = wildcard(body, element, pattern)
            ok = ok and matched
        with open(os.path.join(goldens, golden), encoding="utf-8") as f:
            expected = f.read().strip()
        try:
            want = canonical(ENVELOPE_START + expected + ENVELOPE_END)
            got = canonical(body)
        except ET.ParseError as error:
            print("UNREADABLE %s (%s): %s" % (golden, name, error))
            failed += 1
            continue
        if ok and want == got:
            print("same %s (%s)" % (golden, name))
            continue
        failed += 1
        print("DIFFERENT %s (%s)%s\n  golden:   %s\n  captured: %s" %
              (golden, name, "" if ok else " (a wildcard's text did not match)", want, got))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
