#!/usr/bin/env python3
"""Runs scripts/check-layers over small trees of one include each and checks
which includes it refuses."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# (the including file, the included file as the include names it, the refusal's
# text or None when allowed). "<...>" marks an angle-bracket include; other names
# are quoted.
CASES = [
    ("agent/cluster/A.cpp", "agent/interfaces/ClusterManager.h", None),
    ("agent/cluster/A.cpp", "agent/common/WorkQueue.h", None),
    ("agent/inventory/hal/A.cpp", "agent/cluster/RemoteHost.h", None),
    ("agent/inventory/A.cpp", "agent/inventory/InventoryManagerImpl.h", None),
    ("agent/service/A.cpp", "agent/placement/PlacementManagerImpl.h", None),
    ("agent/notifications/A.cpp", "agent/interfaces/Msg.h", None),
    ("agent/cluster/A.cpp", "agent/inventory/hal/HalDsMonitor.h", "agent/inventory is not beneath agent/cluster"),
    ("agent/placement/A.cpp", "agent/service/OvoServiceImpl.h", "agent/service is not beneath agent/placement"),
    ("agent/interfaces/A.h", "agent/cluster/ClusterHostList.h", "agent/cluster is not beneath agent/interfaces"),
    ("agent/interfaces/A.h", "agent/notifications/Notification.h",
     "agent/notifications is not beneath agent/interfaces"),
    ("agent/common/A.h", "agent/scripts/Panic.h", "agent/scripts is not beneath agent/common"),
    ("agent/policies/A.cpp", "agent/inventory/hal/StatsProviderImpl.h",
     "another module's implementation header, outside agent/service"),
    ("agent/dakt/A.cpp", "agent/placement/PlacementManagerImpl.h",
     "another module's implementation header, outside agent/service"),
    ("agent/newfolder/A.cpp", "agent/common/OvoUtil.h", "folder agent/newfolder is on no floor"),
    # Angle brackets and relative names reach the same files.
    ("agent/cluster/A.cpp", "<agent/inventory/hal/HalDsMonitor.h>", "agent/inventory is not beneath agent/cluster"),
    ("agent/cluster/A.cpp", "<agent/interfaces/ClusterManager.h>", None),
    ("agent/cluster/A.cpp", "../service/OvoServiceImpl.h", "agent/service is not beneath agent/cluster"),
    ("agent/cluster/msg/A.cpp", "../../placement/Placement.h", "agent/placement is not beneath agent/cluster"),
    ("agent/policies/A.cpp", "./../inventory/hal/StatsProviderImpl.h",
     "another module's implementation header, outside agent/service"),
    ("agent/cluster/A.cpp", "../interfaces/ClusterManager.h", None),
    ("agent/cluster/A.cpp", "../../lattix/main/Ref.h", None),
    ("agent/cluster/A.cpp", "<boost/asio.hpp>", None),
]

# A name found beside the including file is that file, as the compiler takes it.
BESIDE = [
    # (the including file, the file beside it, the include's name, the refusal or None)
    ("agent/interfaces/A.h", "agent/interfaces/cluster/X.h", "cluster/X.h", None),
    ("agent/cluster/A.cpp", "agent/cluster/RemoteHost.h", "RemoteHost.h", None),
]


def include_line(target):
    return "#include %s\n" % (target if target.startswith("<") else '"%s"' % target)


def run_case(source, target, beside=None):
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, source)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as out:
            out.write("#include <string>\n\n" + include_line(target))
        if beside is not None:
            os.makedirs(os.path.join(root, os.path.dirname(beside)), exist_ok=True)
            open(os.path.join(root, beside), "w").close()
        return subprocess.run([CHECKER, "--root", root], capture_output=True, text=True)


def resolved(source, target):
    """The included file as the refusal names it."""
    name = target.strip("<>")
    if name.startswith(("./", "../")):
        name = os.path.normpath(os.path.join(os.path.dirname(source), name))
    return name


def main():
    failures = 0
    cases = [(source, target, None, refusal) for source, target, refusal in CASES]
    cases += [(source, target, beside, refusal) for source, beside, target, refusal in BESIDE]
    for source, target, beside, refusal in cases:
        result = run_case(source, target, beside)
        if refusal is None:
            good = result.returncode == 0 and result.stdout == ""
        else:
            expected = "%s:3: includes %s: %s\n" % (source, resolved(source, target), refusal)
            good = result.returncode == 1 and result.stdout.startswith(expected)
        if not good:
            failures += 1
            print("FAIL: %s including %s: status %d, output %r" % (source, target, result.returncode, result.stdout))
    for flag in ("-h", "--help"):
        result = subprocess.run([CHECKER, flag], capture_output=True, text=True)
        if result.returncode != 0 or not result.stdout.startswith("Checks that agent/'s folders keep their order"):
            failures += 1
            print("FAIL: %s: status %d, output %r" % (flag, result.returncode, result.stdout[:80]))
    print("%d case(s) failed" % failures if failures else "all cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
