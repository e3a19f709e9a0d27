#!/usr/bin/env python3
"""Runs every command of scripts/ with -h and with --help after an argument it
refuses: each prints what it does and exits 0 before it checks, builds or
starts anything."""
import os
import subprocess
import sys

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")

# Arguments that each command refuses on their own (exit 2 without --help).
REFUSED = {
    "simulate": ["--seed=bad"],
    "status": ["--lines=x"],
}


def main():
    failures = 0
    names = sorted(name for name in os.listdir(SCRIPTS)
                   if os.path.isfile(os.path.join(SCRIPTS, name)) and os.access(os.path.join(SCRIPTS, name), os.X_OK))
    for name in names:
        command = os.path.join(SCRIPTS, name)
        for arguments in (["-h"], ["--help"], REFUSED.get(name, ["--no-such-option"]) + ["--help"]):
            result = subprocess.run([command] + arguments, capture_output=True, text=True, timeout=60)
            if result.returncode != 0 or not result.stdout.strip():
                failures += 1
                print("FAIL: scripts/%s %s: status %d, output %r, errors %r"
                      % (name, " ".join(arguments), result.returncode, result.stdout[:200], result.stderr[:200]))
    for arguments in REFUSED.items():
        name, refused = arguments
        result = subprocess.run([os.path.join(SCRIPTS, name)] + refused, capture_output=True, text=True, timeout=60)
        if result.returncode != 2:
            failures += 1
            print("FAIL: scripts/%s %s: status %d, not 2" % (name, " ".join(refused), result.returncode))
    print("%d case(s) failed" % failures if failures else "all cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
