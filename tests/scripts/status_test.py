#!/usr/bin/env python3
"""Runs scripts/status against a stand-in agent: a process that writes its PID
file and, on SIGUSR2, appends a state dump to the dump log named by its ovo.cfg,
as the agent's dump-request poll does."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

STATUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "status")

# The stand-in: appends the dump named by its argument on each SIGUSR2, or never ("none").
AGENT = textwrap.dedent("""
    import ctypes, os, signal, sys, time
    log, pid_file, dump = sys.argv[1], sys.argv[2], sys.argv[3]
    # Named as the agent's process is (PR_SET_NAME).
    ctypes.CDLL(None).prctl(15, b"ovo", 0, 0, 0)
    def on_dump(number, frame):
        if dump != "none":
            with open(os.path.join(log, "ovoDump-1.log"), "a") as out:
                out.write(open(dump).read())
    signal.signal(signal.SIGUSR2, on_dump)
    with open(pid_file, "w") as out:
        out.write(str(os.getpid()))
    while True:
        time.sleep(60)
""")

OLD_DUMP = "2027-01-02T10:00:00.000Z info ovo[7] [Originator@5309 sub=OvoDump] BEGIN DUMP\n" \
    "--> Time=old\n--> MODULE=OvoService \n--> Cluster state: Master (3)\n--> END DUMP\n\n\n"


def new_dump():
    lines = ["2027-01-02T11:00:00.000Z info ovo[7] [Originator@5309 sub=OvoDump] BEGIN DUMP",
             "--> Time=new", "--> Dump Reason=User", "--> ", "--> MODULE=OvoService ",
             "--> Cluster state: Uninitialized (0)"]
    lines += ["--> filler %d" % number for number in range(30)]
    lines += ["--> MODULE=ClusterManager", "-->    ElectionInfo: state=Uninitialized id=0"]
    lines += ["-->    more %d" % number for number in range(30)]
    lines += ["-->       UninitializedReasons: Not connected to host agent", "--> END DUMP", "", ""]
    return "\n".join(lines)


def run(root, dump, with_agent=True, config=True):
    log = os.path.join(root, "log")
    cfg = os.path.join(root, "cfg")
    os.makedirs(log, exist_ok=True)
    os.makedirs(cfg, exist_ok=True)
    pid_file = os.path.join(root, "ovo.PID")
    if config:
        # Dots and slashes both separate the elements of a key.
        with open(os.path.join(cfg, "ovo.cfg"), "w") as out:
            out.write("<ConfigRoot><log><directory>%s</directory></log>"
                      "<ovo><dumpRequestPollInterval>1</dumpRequestPollInterval></ovo></ConfigRoot>" % log)
    with open(os.path.join(log, "ovoDump-1.log"), "w") as out:
        out.write(OLD_DUMP)
    dump_file = os.path.join(root, "dump")
    with open(dump_file, "w") as out:
        out.write(dump)
    agent = None
    if with_agent:
        agent = subprocess.Popen([sys.executable, "-c", AGENT, log, pid_file, dump_file if dump else "none"])
        while not os.path.exists(pid_file) or not open(pid_file).read():
            if agent.poll() is not None:
                raise RuntimeError("the stand-in agent ended")
            time.sleep(0.01)
    environment = dict(os.environ, OVO_PID_FILE=pid_file, OVO_CONFIG_DIRECTORY=cfg)
    try:
        return subprocess.run([STATUS], capture_output=True, text=True, env=environment, timeout=60)
    finally:
        if agent is not None:
            agent.send_signal(signal.SIGKILL)
            agent.wait()


def check(name, result, status, present, absent=()):
    problems = []
    if result.returncode != status:
        problems.append("status %d, not %d" % (result.returncode, status))
    for text in present:
        if text not in result.stdout + result.stderr:
            problems.append("no %r" % text)
    for text in absent:
        if text in result.stdout:
            problems.append("%r printed" % text)
    if problems:
        print("FAIL: %s: %s\nstdout: %s\nstderr: %s" % (name, "; ".join(problems), result.stdout, result.stderr))
    return len(problems)


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        failures += check("a new dump", run(root, new_dump()), 0,
                          ["Time=new", "Cluster state: Uninitialized (0)", "MODULE=ClusterManager",
                           "UninitializedReasons: Not connected to host agent", "END DUMP"],
                          ["Time=old", "filler 20", "more 20"])
    with tempfile.TemporaryDirectory() as root:
        failures += check("no dump comes", run(root, ""), 1, ["no dump in"])
    with tempfile.TemporaryDirectory() as root:
        failures += check("no agent", run(root, new_dump(), with_agent=False), 1, ["no agent"])
    # A PID file SIGTERM left behind, its number now another process's: that one is not signalled.
    with tempfile.TemporaryDirectory() as root:
        other = subprocess.Popen(["sleep", "60"])
        with open(os.path.join(root, "ovo.PID"), "w") as out:
            out.write(str(other.pid))
        failures += check("a stale PID file", run(root, new_dump(), with_agent=False), 1, ["is sleep, not ovo"])
        if other.poll() is not None:
            failures += 1
            print("FAIL: a stale PID file: the other process was signalled")
        other.kill()
        other.wait()
    for flag in ("-h", "--help"):
        result = subprocess.run([STATUS, flag], capture_output=True, text=True)
        failures += check(flag, result, 0, ["Shows what a running agent says of itself"])
    print("%d case(s) failed" % failures if failures else "all cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
