#!/usr/bin/env python3
"""What each test of a build folder costs the machine, measured by running it on its own (a
few at once): the figures behind tests/heavy-tests.txt.

  python3 scripts/testcost.py <build folder> [-R regex] [-j N] [--timeout S]

Each test runs as CTest would run it (its command, folder and environment), with the sanitizer
settings of scripts/sanitizers/options.sh in a sanitizer build. One line per test as it ends,
then all of them again from the costliest down:
  wall_s    seconds from start to end
  cpu_s     CPU seconds of the test program and of every process it waited for (the agent,
            the stand-in service, lldb, ...)
  cores     cpu_s / wall_s: how many cores it kept busy on average
  rss_mb    the largest resident set of any one of those processes
  wrote_mb  what they wrote to disk (a file system in memory does not count)
  exit      the test's exit status (negative: the signal that ended it)
Wall times grow with the load of the machine; the CPU seconds and bytes hardly do.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))


def sanitizer_environment(build):
    """The variables options.sh sets, when the build folder is a sanitizer build."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            sanitizer = re.search(r"^TREVASSEL_SANITIZE:\w+=(\w*)$", cache.read(), re.M)
    except OSError:
        return {}
    if not sanitizer or not sanitizer.group(1):
        return {}
    out = subprocess.check_output(
        ["bash", "-c", 'source "$1" && env -0', "-", os.path.join(HERE, "sanitizers", "options.sh")])
    env = dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)
    return {k: v for k, v in env.items() if k.endswith("SAN_OPTIONS")}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("-R", default="", help="only the tests whose name matches this regular expression")
    ap.add_argument("-j", type=int, default=4, help="tests at once (default 4)")
    ap.add_argument("--timeout", type=float, default=900, help="seconds before a test is killed (default 900)")
    args = ap.parse_args()

    listing = json.loads(subprocess.check_output(["ctest", "--show-only=json-v1"], cwd=args.build))
    base = dict(os.environ)
    base.update(sanitizer_environment(args.build))
    tests = []
    for test in listing["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if props.get("DISABLED") or "command" not in test or not re.search(args.R, test["name"]):
            continue
        env = dict(base)
        for entry in props.get("ENVIRONMENT", []):
            name, _, value = entry.partition("=")
            env[name] = value
        tests.append((test["name"], test["command"], props.get("WORKING_DIRECTORY", args.build), env))

    lock = threading.Lock()
    header = "%-100s %7s %7s %5s %7s %8s %5s" % ("test", "wall_s", "cpu_s", "cores", "rss_mb", "wrote_mb", "exit")
    print(header, flush=True)

    def run(test):
        name, command, folder, env = test
        began = time.monotonic()
        child = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        killer = threading.Timer(args.timeout, lambda: os.killpg(child.pid, 9))
        killer.start()
        _, status, usage = os.wait4(child.pid, 0)
        killer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - began
        cpu = usage.ru_utime + usage.ru_stime
        row = (name, wall, cpu, cpu / wall if wall > 0 else 0.0, usage.ru_maxrss / 1024.0,
               usage.ru_oublock * 512 / 2**20, child.returncode)
        with lock:
            print("%-100s %7.1f %7.1f %5.2f %7.0f %8.0f %5d" % row, flush=True)
        return row

    with ThreadPoolExecutor(args.j) as pool:
        rows = list(pool.map(run, tests))
    print("\nfrom the costliest (CPU seconds) down:")
    print(header)
    for row in sorted(rows, key=lambda r: -r[2]):
        print("%-100s %7.1f %7.1f %5.2f %7.0f %8.0f %5d" % row)
    print("%d tests: %.0f CPU seconds in %.0f test seconds" % (len(rows), sum(r[2] for r in rows), sum(r[1] for r in rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
