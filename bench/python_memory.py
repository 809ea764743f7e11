"""Resident memory before and after creating and dropping a million objects of the module's
classes (failing constructions included). A leak shows as a growth that does not come back.

Run: .venv/bin/python bench/python_memory.py [count]
"""

import gc
import sys

from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.types import (
    ClientName, FullyQualifiedName, Name, Periodicity, PortNumber, Privacy, ServiceConfiguration,
    Storage,
)

RULES = "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY"


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fails(make):
    try:
        make()
    except (VANDOPyError, TypeError, ValueError):
        return
    raise AssertionError("expected a failure")


WORKLOADS = [
    ("Name / ClientName", lambda: (Name("abc"), ClientName("client1"))),
    ("Name invalid (VANDOPyError)", lambda: fails(lambda: Name("Bad"))),
    ("FullyQualifiedName + getters", lambda: FullyQualifiedName("a", "b", "c").service),
    ("PortNumber int / out of range", lambda: (PortNumber(80), fails(lambda: PortNumber(0)))),
    ("Periodicity rules", lambda: Periodicity.periodic_with_gpu(RULES)),
    ("Periodicity bad rules", lambda: fails(lambda: Periodicity.periodic_without_gpu("x"))),
    ("Privacy/Storage from_string", lambda: (Privacy.from_string("client"),
                                             Storage.from_string("stream"))),
    ("ServiceConfiguration + fqn", lambda: ServiceConfiguration(
        "a", "b", "c", "stream", "public", Periodicity.continuous(), "80").fully_qualified_name),
    ("ServiceConfiguration bad arg", lambda: fails(lambda: ServiceConfiguration(
        "a", "b", "c", "stream", "public", "continuous", "80"))),
    ("ServiceCompletion compare", lambda: ServiceCompletion.Finished == 1),
]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{'workload':34} {'objects':>9} {'RSS before KiB':>15} {'RSS after KiB':>14} "
          f"{'growth KiB':>11}")
    for label, make in WORKLOADS:
        # One warm-up round so that caches and free lists are in place before measuring.
        for _ in range(1000):
            make()
        gc.collect()
        before = rss_kib()
        for _ in range(count):
            make()
        gc.collect()
        after = rss_kib()
        print(f"{label:34} {count:>9} {before:>15} {after:>14} {after - before:>11}")


if __name__ == "__main__":
    main()
