#!/usr/bin/env python3
"""bench_limit_tool: the speed limit of a running quillfen-tool, changed mid-run.

32 incompressible objects (16 MiB each by default) are published with the
build's development key and served by nginx on 127.0.0.1. One
`quillfen-tool update --limit-rate LIMIT` downloads them; after `--seconds`
(20) `quillfen-tool limit-rate DIR 2xLIMIT` is run beside it, and after as
long again `quillfen-tool limit-rate DIR LIMIT`; finally `off` lets it finish.
The achieved rate of each phase comes from the tool's own progress lines
(stderr, about one a second: the bytes the engine has taken so far, which
pass the limiter first), timestamped as they arrive, and is compared with
the phase's limit (goal: within 5%). A phase is measured from the moment
the command that changed the limit was started, so the time the run takes to
notice the change counts. Standard library only; needs nginx. Run it on all
cores and on two (`taskset -c 0,1 bench/update/bench_limit_tool.py`).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench", "resume"))
from bench_resume import publish_and_serve  # noqa: E402

UNITS = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}
LINE = re.compile(r"^download \d+%: \d+/\d+ files, ([\d.]+) (B|kB|MB|GB) of ")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--limit", default="5M", help="the starting limit, as --limit-rate reads it")
    ap.add_argument("--seconds", type=float, default=20, help="length of each phase")
    ap.add_argument("--size-mb", type=int, default=16, help="size of each of the 32 objects")
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one)")
    a = ap.parse_args()

    m = re.fullmatch(r"(\d+)([KMG]?)", a.limit)
    if not m:
        sys.exit("--limit: a whole number with an optional K, M or G")
    limit = int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)]
    tool = os.path.join(a.build, "tools", "quillfen-tool")
    key = os.path.join(a.build, "dev-release.key")
    pub = open(os.path.join(a.build, "dev-release.pub")).read().strip()
    work = tempfile.mkdtemp(prefix="bench-limit-tool-", dir=a.dir)
    print("cores: %d usable, %d online; load average %s"
          % (len(os.sched_getaffinity(0)), os.cpu_count(), os.getloadavg()))
    game = os.path.join(work, "game")
    os.makedirs(os.path.join(game, "data"))
    for i in range(32):
        with open(os.path.join(game, "data", "big%02d.bin" % i), "wb") as f:
            for _ in range(a.size_mb):
                f.write(os.urandom(1 << 20))
    nginx, _, url = publish_and_serve(tool, key, game, work)
    inst = os.path.join(work, "inst")
    samples = []  # (time, bytes taken)
    lock = threading.Lock()
    try:
        p = subprocess.Popen([tool, "update", inst, "--files", url, "--key", pub,
                              "--limit-rate", a.limit],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def read():
            for line in p.stderr:
                m = LINE.match(line)
                if m:
                    with lock:
                        samples.append((time.monotonic(),
                                        float(m.group(1)) * UNITS[m.group(2)]))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        while True:
            with lock:
                if samples and samples[-1][1] > 0:
                    break
            if p.poll() is not None:
                sys.exit("the update ended before it downloaded")
            time.sleep(0.01)

        def set_limit(rate):
            t = time.monotonic()
            subprocess.run([tool, "limit-rate", inst, rate], check=True,
                           stdout=subprocess.DEVNULL)
            return t

        def rate_between(t0, t1):
            # The first and last progress line inside the phase.
            with lock:
                inside = [s for s in samples if t0 <= s[0] <= t1]
            if len(inside) < 2:
                return float("nan"), 0
            return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0]), \
                inside[-1][0] - inside[0][0]

        phases = [(limit, None), (2 * limit, "%dK" % (2 * limit // 1024)),
                  (limit, "%dK" % (limit // 1024))]
        start = samples[0][0]
        all_met = True
        for i, (rate, command) in enumerate(phases):
            t0 = start if command is None else set_limit(command)
            time.sleep(max(0.0, t0 + a.seconds - time.monotonic()))
            achieved, span = rate_between(t0, t0 + a.seconds)
            ratio = achieved / rate
            met = 0.95 < ratio < 1.05
            all_met = all_met and met
            print("phase %d: limit %.3f MiB/s%s, achieved %.3f MiB/s over %.2f s of progress "
                  "lines: ratio %.4f (%s)"
                  % (i + 1, rate / 1048576,
                     "" if command is None else " (limit-rate %s)" % command,
                     achieved / 1048576, span, ratio, "within 5%" if met else "NOT within 5%"))
            if p.poll() is not None:
                sys.exit("the update ended during phase %d; use a larger --size-mb" % (i + 1))
        set_limit("off")
        out, _ = p.communicate(timeout=600)
        reader.join(timeout=5)
        print("after limit-rate off the update ended with exit %d: %s"
              % (p.returncode, out.strip().splitlines()[-1] if out.strip() else "(no output)"))
        print("goal (every phase within 5%% of its limit): %s" % ("met" if all_met else "NOT met"))
        print("load average at the end: %s" % (os.getloadavg(),))
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
