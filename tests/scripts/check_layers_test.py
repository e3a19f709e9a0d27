#!/usr/bin/env python3
"""Runs scripts/check-layers over small trees of one include each and checks
which includes it refuses."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# (the including file, the included file, the refusal's text or None when allowed)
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
]


def run_case(source, target):
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, source)
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as out:
            out.write('#include <string>\n\n#include "%s"\n' % target)
        return subprocess.run([CHECKER, "--root", root], capture_output=True, text=True)


def main():
    failures = 0
    for source, target, refusal in CASES:
        result = run_case(source, target)
        if refusal is None:
            good = result.returncode == 0 and result.stdout == ""
        else:
            expected = "%s:3: includes %s: %s\n" % (source, target, refusal)
            good = result.returncode == 1 and result.stdout.startswith(expected)
        if not good:
            failures += 1
            print("FAIL: %s including %s: status %d, output %r" % (source, target, result.returncode, result.stdout))
    print("%d case(s) failed" % failures if failures else "all cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
