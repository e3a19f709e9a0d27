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


def new_dump(state="Uninitialized (0)", slaves=(), reasons="Not connected to host agent", connection="NotConnected",
             host_id="", election="Uninitialized"):
    """A dump as the agent writes it, its modules' lines as they stand."""
    lines = ["2027-01-02T11:00:00.000Z info ovo[7] [Originator@5309 sub=OvoDump] BEGIN DUMP",
             "--> Time=new", "--> Dump Reason=User", "--> ", "--> MODULE=OvoService ",
             "--> Cluster state: %s" % state, "--> ", "--> Slave states (%d):" % len(slaves)]
    lines += ["--> \t%s: %s" % slave for slave in slaves]
    lines += ["--> ", "--> Protected vms (0):"]
    lines += ["--> filler %d" % number for number in range(30)]
    lines += ["--> MODULE=InventoryManager", "--> Cluster state: 0",
              "--> Host agent connection state: %s" % connection,
              "--> ", "--> Hosts (1):", "--> \t__localhost__ state=OVOUnreachable reservedMem=0"]
    lines += ["--> MODULE=ClusterManager", "-->    hostId=%s" % host_id,
              "-->    ElectionInfo: state=%s id=0" % election]
    lines += ["-->    more %d" % number for number in range(30)]
    if reasons:
        lines += ["-->       UninitializedReasons: %s" % reasons]
    lines += ["--> END DUMP", "", ""]
    return "\n".join(lines)


def run(root, dump, with_agent=True, config=True, arguments=(), agent_config=None):
    """scripts/status against the stand-in; agent_config is the stand-in's
    OVO_CONFIG_DIRECTORY when it differs from the one status is given."""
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
    environment = dict(os.environ, OVO_PID_FILE=pid_file, OVO_CONFIG_DIRECTORY=cfg)
    agent = None
    if with_agent:
        agent_environment = dict(environment, OVO_CONFIG_DIRECTORY=agent_config or cfg)
        agent = subprocess.Popen([sys.executable, "-c", AGENT, log, pid_file, dump_file if dump else "none"],
                                 env=agent_environment)
        while not os.path.exists(pid_file) or not open(pid_file).read():
            if agent.poll() is not None:
                raise RuntimeError("the stand-in agent ended")
            time.sleep(0.01)
    try:
        return subprocess.run([STATUS] + list(arguments), capture_output=True, text=True, env=environment,
                              timeout=60)
    finally:
        if agent is not None:
            agent.send_signal(signal.SIGKILL)
            agent.wait()


def check(name, result, status, present, absent=(), first_line=None):
    problems = []
    if result.returncode != status:
        problems.append("status %d, not %d" % (result.returncode, status))
    for text in present:
        if text not in result.stdout + result.stderr:
            problems.append("no %r" % text)
    for text in absent:
        if text in result.stdout:
            problems.append("%r printed" % text)
    # first_line: the verdict's first line, or with "..." at its end, the start of it.
    line = result.stdout.split("\n")[0]
    if first_line is not None and not (line.startswith(first_line[:-3]) if first_line.endswith("...")
                                       else line == first_line):
        problems.append("the first line is %r" % result.stdout.split("\n")[0])
    if problems:
        print("FAIL: %s: %s\nstdout: %s\nstderr: %s" % (name, "; ".join(problems), result.stdout, result.stderr))
    return len(problems)


def verdicts():
    """(name, dump, exit status, the verdict's first line, lines it holds)."""
    return [
        ("Uninitialized", new_dump(reasons="Not connected to host agent and The node goodness has not been "
                                           "determined"), 3,
         "ovo {pid} runs, Uninitialized: it takes no part in a cluster yet (exit status 3)",
         ["  Cluster state: Uninitialized (0); this host (no host id yet): election state Uninitialized\n",
          "  Host agent connection state: NotConnected\n", "  Peers (0): none in the dump\n",
          "  UninitializedReasons: Not connected to host agent and The node goodness has not been determined\n"]),
        ("Uninitialized, no reasons in the dump", new_dump(reasons=None), 3, None,
         ["  UninitializedReasons: none in the dump\n"]),
        ("Master", new_dump(state="Master (3)", slaves=[("host-13", "Live"), ("host-14", "Dead")], reasons=None,
                            connection="Connected", host_id="host-12", election="Master"), 0,
         "ovo {pid} runs, Master: this host is the cluster's master (exit status 0)",
         ["  Cluster state: Master (3); this host (host-12): election state Master\n",
          "  Host agent connection state: Connected\n", "  Peers (2): host-13 Live, host-14 Dead\n"]),
        ("Slave", new_dump(state="Slave (2)", reasons=None, connection="Connected", host_id="host-13",
                           election="Slave"), 0,
         "ovo {pid} runs, Slave: this host is a slave of the cluster's master (exit status 0)",
         ["  Cluster state: Slave (2); this host (host-13): election state Slave\n"]),
    ]


def main():
    failures = 0
    for name, dump, status, first_line, present in verdicts():
        with tempfile.TemporaryDirectory() as root:
            result = run(root, dump)
            pid = open(os.path.join(root, "ovo.PID")).read().strip()
            failures += check(name, result, status, present, ["Time=new", "MODULE=", "UninitializedReasons: Not "
                                                                "connected to host agent\n"] if status == 0 else
                              ["Time=new", "MODULE="],
                              first_line.format(pid=pid) if first_line else None)
    # Today's digest after the verdict, and the whole dump.
    with tempfile.TemporaryDirectory() as root:
        failures += check("--digest", run(root, new_dump(), arguments=["--digest"]), 3,
                          ["Time=new", "Cluster state: Uninitialized (0)", "MODULE=ClusterManager",
                           "UninitializedReasons: Not connected to host agent", "END DUMP"],
                          ["Time=old", "filler 20", "more 20"], "ovo ...")
    with tempfile.TemporaryDirectory() as root:
        failures += check("--lines=2", run(root, new_dump(), arguments=["--lines=2"]), 3,
                          ["--> Cluster state: Uninitialized (0)\n--> \n...\n--> MODULE=InventoryManager",
                           "MODULE=ClusterManager"], ["filler 0", "Time=old"])
    with tempfile.TemporaryDirectory() as root:
        failures += check("--all", run(root, new_dump(), arguments=["--all"]), 3,
                          ["filler 20", "more 29", "END DUMP"], ["Time=old"])
    with tempfile.TemporaryDirectory() as root:
        failures += check("a dump without a cluster state", run(root, new_dump().replace("Cluster state: U", "U")),
                          1, ["names no cluster state"])
    with tempfile.TemporaryDirectory() as root:
        failures += check("no dump comes", run(root, ""), 1, ["no dump in"])
    with tempfile.TemporaryDirectory() as root:
        failures += check("no agent", run(root, new_dump(), with_agent=False), 1,
                          ["no agent: no process id in", "OVO_PID_FILE"])
    # The agent reads another ovo.cfg than this shell would: the variable is named, nothing signalled.
    with tempfile.TemporaryDirectory() as root:
        other = os.path.join(root, "other-cfg")
        failures += check("another configuration directory", run(root, new_dump(), agent_config=other), 1,
                          ["reads its ovo.cfg in %s" % other, "set OVO_CONFIG_DIRECTORY=%s" % other],
                          ["Time=new", "ovo "])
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
    for arguments in (["--bogus"], ["--lines=x"], ["--all", "extra"]):
        result = subprocess.run([STATUS] + arguments, capture_output=True, text=True)
        failures += check(" ".join(arguments), result, 2, ["usage: scripts/status", "Exit status: 0"])
    for arguments in (["-h"], ["--help"], ["--bogus", "--help"]):
        result = subprocess.run([STATUS] + arguments, capture_output=True, text=True)
        failures += check(" ".join(arguments), result, 0, ["Says whether the running agent is healthy",
                                                           "3 it runs but is Uninitialized"])
    print("%d case(s) failed" % failures if failures else "all cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
