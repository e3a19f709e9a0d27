#!/usr/bin/env python3
"""Runs the README's recipe for a start by hand, as root, in a network and
mount namespace of its own: the recipe's lines as the README has them, until
the log's second "Scheduling a reconnection" line; then scripts/status once,
and SIGTERM. Fails on an error or warning line of the log that no entry of
healthy-start-lines.txt matches (a listed line that does not come is no
failure), and on an exit status the README does not promise.

usage: by_hand_start_test.py BUILD_DIRECTORY
Exits 77 (skipped) without root."""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
README = os.path.join(SOURCE, "README.md")
LINES = os.path.join(HERE, "healthy-start-lines.txt")
SKIPPED = 77
# The agent tries its host agent every 20 s; the second try comes after one period, however busy
# the machine, well within this.
WAIT_SECONDS = 240
WANTED = "Scheduling a reconnection to kelpd in 20 seconds"

PLACEHOLDERS = {
    "{number}": r"[-+]?[0-9]+",
    "{pointer}": r"(?:0x)?[0-9a-fA-F]+",
    "{address}": r"[0-9a-fA-F.:]+",
    "{path}": r"\S+",
    "{name}": r"[^\s']+",
    "{text}": r".*",
}
# A record's first line: time, level, the process ("ovo[thread]", or "-[pid]" before the log has its
# name), then "[Originator@5309 sub=COMPONENT opID=...]" and the text. A component may hold brackets
# ("SoapAdapter[0]").
RECORD = re.compile(r"^\S+ (panic|error|warning|info|verbose|trivia) \S+ "
                    r"\[Originator@5309 sub=(\S+?)(?: opID=[^\]]*)?\] (.*)$")


def entries(path):
    """(level, component pattern, text pattern, the entry as written) per entry."""
    found = []
    with open(path) as text:
        for line in text:
            line = line.rstrip("\n")
            if not line or line.startswith(("#", " ")):
                continue
            match = re.match(r"(error|warning) (\S+): (.*)$", line)
            if not match:
                raise ValueError("%s: not an entry: %r" % (path, line))
            found.append((match.group(1), pattern(match.group(2)), pattern(match.group(3)), line))
    return found


def pattern(written):
    expression = ""
    for piece in re.split(r"(\{[a-z]+\})", written):
        if piece in PLACEHOLDERS:
            expression += PLACEHOLDERS[piece]
        elif piece.startswith("{") and piece.endswith("}"):
            raise ValueError("unknown placeholder %s" % piece)
        else:
            expression += re.escape(piece)
    return re.compile(expression + "$")


def recipe(readme):
    """The recipe's lines after its first (the namespace's shell, which the case starts itself)."""
    with open(readme) as text:
        blocks = re.findall(r"^```\n(.*?)^```\n", text.read(), re.S | re.M)
    for block in blocks:
        lines = block.rstrip("\n").split("\n")
        if lines[0].startswith("unshare --net --mount bash"):
            return lines[1:]
    raise ValueError("README.md has no recipe beginning with 'unshare --net --mount bash'")


def unlisted(log, known):
    """The error, warning and panic records' first lines that no entry matches."""
    left = []
    for line in log.split("\n"):
        record = RECORD.match(line)
        if not record or record.group(1) not in ("panic", "error", "warning"):
            continue
        level, component, text = record.groups()
        if not any(level == entry[0] and entry[1].match(component) and entry[2].match(text) for entry in known):
            left.append(line)
    return left


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: the recipe runs as root (a network and mount namespace of its own)")
        return SKIPPED
    known = entries(LINES)
    lines = recipe(README)
    # The recipe names the agent of build/; the case runs its own build's.
    script = "\n".join(line.replace("$repo/build/", build + "/") for line in lines)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        marker = os.path.join(scratch, "home")
        errors = open(os.path.join(scratch, "stderr"), "w+")
        shell = subprocess.Popen(["unshare", "--net", "--mount", "bash", "-s"], cwd=SOURCE, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=errors, text=True)

        def say(command):
            try:
                shell.stdin.write(command + "\n")
                shell.stdin.flush()
            except BrokenPipeError:
                failures.append("the recipe's shell ended before %r" % command)

        say(script)
        say("echo $home >%s" % marker)
        home = None
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and shell.poll() is None:
            if home is None and os.path.exists(marker):
                home = open(marker).read().strip() or None
            if home is not None:
                try:
                    with open(os.path.join(home, "log", "ovo.log"), errors="replace") as log:
                        if log.read().count(WANTED) >= 2:
                            break
                except OSError:
                    pass
            time.sleep(0.2)
        else:
            failures.append("no second %r within %d s" % (WANTED, WAIT_SECONDS))
        say("$repo/scripts/status; echo \"status: $?\"")
        say("kill %1; wait %1; echo \"ovo: $?\"")
        say("exit")
        output, _ = shell.communicate(timeout=120)
        errors.seek(0)
        said = errors.read()
        log = ""
        if home is not None:
            with open(os.path.join(home, "log", "ovo.log"), errors="replace") as text:
                log = text.read()
        if "status: 3\n" not in output:
            failures.append("scripts/status did not exit 3 (running, Uninitialized)")
        for expected in ("runs, Uninitialized:", "  Host agent connection state: NotConnected\n",
                         "  UninitializedReasons: Not connected to host agent"):
            if expected not in output:
                failures.append("scripts/status did not print %r" % expected)
        if "ovo: 0\n" not in output:
            failures.append("SIGTERM did not end the agent with 0")
        if "[Ovo_Main] Starting Quandrel Tessellon" not in log:
            failures.append("the log has no start line")
        left = unlisted(log, known)
        if left:
            failures.append("%d error or warning lines match no entry of %s:\n  %s"
                            % (len(left), LINES, "\n  ".join(left)))
        if home is not None and home.startswith("/tmp/"):
            subprocess.run(["rm", "-r", home])
    if failures:
        print("FAIL: " + "\nFAIL: ".join(failures))
        print("shell's output:\n" + output + "\nshell's standard error:\n" + said)
        return 1
    print("the recipe's start logged no error or warning line outside the list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
