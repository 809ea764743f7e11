"""Time of `import vando_declare_service_py` in a fresh process against `import sqlite3` (also a
package over a native extension), in the same interpreter: the median of repeated runs, and the
ratio.

Run: .venv/bin/python bench/python_import.py [repeats]
"""

import statistics
import subprocess
import sys

CODE = ("import time; t = time.perf_counter(); import {module}; "
        "print(time.perf_counter() - t)")


def median_import_seconds(module, repeats):
    times = []
    for _ in range(repeats):
        out = subprocess.run([sys.executable, "-c", CODE.format(module=module)],
                             check=True, capture_output=True, text=True).stdout
        times.append(float(out))
    return statistics.median(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 31
    ours = median_import_seconds("vando_declare_service_py", repeats)
    baseline = median_import_seconds("sqlite3", repeats)
    print(f"python {sys.version.split()[0]}, {repeats} fresh processes each, median import time")
    print(f"{'module':28} {'median ms':>10}")
    print(f"{'vando_declare_service_py':28} {ours * 1e3:>10.3f}")
    print(f"{'sqlite3':28} {baseline * 1e3:>10.3f}")
    print(f"{'ratio (ours / sqlite3)':28} {ours / baseline:>10.2f}")


if __name__ == "__main__":
    main()
