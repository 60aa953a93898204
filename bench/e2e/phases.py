#!/usr/bin/env python3
"""Where the time of an up-to-date `quillfen-tool update` goes, by phase.

Publishes a folder of small files (100,000 x 200 B by default), installs it
with `quillfen-tool update` from nginx on 127.0.0.1, and then profiles
up-to-date runs of the built tool with `perf record` (call stacks unwound
from DWARF), attributing every sample to the phase whose function is on its
stack:

  read list    common::ReadFile under update::Source::Fetch (the copy of the
               release list in the data folder)
  Parse        manifest::Parse (signature check, decoding, validation)
  load state   update::LoadState (beside the fetch)
  look ahead   update::LookAhead (the looks at the recorded files, after
               the state is loaded and beside the fetch)
  Check        update::Check, its workers included
  save state   update::State::Save

and a few more for the rest of the process (start, the signature's HTTP
fetch, exit). For each phase it prints the wall span (first to last sample,
in any thread) and the CPU time (samples x period), medians over the runs,
next to the wall time of the same run without perf. Needs perf (Debian's
linux-perf) with access to CPU samples: run as root, or with
kernel.perf_event_paranoid <= 1. Run by hand; see README.md.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e as e2e  # noqa: E402

# (phase, pattern): the first pattern found anywhere on a sample's stack
# names its phase; the list runs from the innermost calls outwards.
RULES = [
    ("look ahead", re.compile(r"\bupdate::LookAhead\b")),
    ("Parse", re.compile(r"\bmanifest::(\(anonymous namespace\)::)?Parse(Owned|Bytes)?\b")),
    ("read list", re.compile(r"\bcommon::ReadFile\b.*\bupdate::Source::Fetch\b", re.S)),
    ("fetch signature (HTTP)", re.compile(r"\bupdate::Source::get\b")),
    ("fetch, other", re.compile(r"\bupdate::Source::Fetch\b")),
    ("load state", re.compile(r"\bupdate::LoadState\b")),
    ("save state", re.compile(r"\bupdate::State::Save\b")),
    ("Check", re.compile(r"\bupdate::Check\b")),
    ("free memory at the end", re.compile(r"(~|destroy_at|_M_erase).*\bupdate::Run\b", re.S)),
    ("malloc_consolidate at the end", re.compile(r"malloc_consolidate")),
    ("run, other", re.compile(r"\bupdate::Run\b")),
    ("signal thread", re.compile(r"SignalWatcher")),
    ("update command, other", re.compile(r"\btool::Update\b")),
    ("start (loader, static init)", re.compile(r"\b(_dl_start|dl_main|_dl_init|call_init)\b")),
    ("exit", re.compile(r"\b(exit|__run_exit_handlers|_dl_fini|__libc_start_call_main)\b")),
]
SCATTERED = {"other", "run, other", "update command, other", "signal thread"}

# A sample whose unwound stack ends in common::ReadFile (its large buffer on
# the stack can stop the unwinding there) belongs to the phase that the
# same thread's next sample belongs to: the release list's read before
# Parse, the state file's read in LoadState.
ORPHAN_READ = re.compile(r"\bcommon::ReadFile\b")
NEXT_TO_ORPHAN = {"Parse": "read list", "read list": "read list", "fetch, other": "load state",
                  "load state": "load state"}


def samples(script_text):
    """Yields (tid, seconds, stack text) from `perf script -F tid,time,ip,sym`."""
    for block in script_text.split("\n\n"):
        block = block.strip("\n")
        if not block:
            continue
        head, _, stack = block.partition("\n")
        m = re.match(r"\s*(\d+)\s+([\d.]+):", head)
        if m:
            yield int(m.group(1)), float(m.group(2)), stack


def phase_of(stack):
    for name, pattern in RULES:
        if pattern.search(stack):
            return name
    return "other"


def profile_once(perf_data, argv, freq):
    """One profiled run. Returns ({phase: (wall span, CPU, start)}, total
    seconds from the first to the last sample, [(after, before, seconds)] of
    the main thread's gaps without samples over 2 ms)."""
    r = subprocess.run(["perf", "record", "-q", "-F", str(freq), "--call-graph", "dwarf,65528",
                        "-o", perf_data, "--"] + argv,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("perf record failed: %s" % r.stderr)
    text = subprocess.run(["perf", "script", "-i", perf_data, "-F", "tid,time,ip,sym"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    os.unlink(perf_data)
    got = sorted(samples(text), key=lambda x: x[1])
    if not got:
        sys.exit("perf recorded no samples")
    main_tid = got[0][0]
    phase = [phase_of(stack) for _, _, stack in got]
    # Orphaned reads take the phase of their thread's next sample.
    for i in range(len(got) - 1, -1, -1):
        if phase[i] == "other" and ORPHAN_READ.search(got[i][2]):
            nxt = next((phase[j] for j in range(i + 1, len(got))
                        if got[j][0] == got[i][0] and phase[j] != "other"), None)
            phase[i] = NEXT_TO_ORPHAN.get(nxt, "other")
    first, last, count = {}, {}, {}
    for (_, t, _), p in zip(got, phase):
        first[p] = min(first.get(p, t), t)
        last[p] = max(last.get(p, t), t)
        count[p] = count.get(p, 0) + 1
    start, end = got[0][1], got[-1][1]
    gaps = []
    prev = None
    for (tid, t, _), p in zip(got, phase):
        if tid != main_tid:
            continue
        if prev is not None and t - prev[0] > 0.002:
            gaps.append((prev[1], p, t - prev[0]))
        prev = (t, p)
    period = 1.0 / freq
    return ({p: (last[p] - first[p] + period, count[p] * period, first[p] - start)
             for p in count}, end - start + period, gaps)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(e2e.REPO, "build"))
    ap.add_argument("--dir", default=None, help="parent of the work folder (default: $TMPDIR)")
    ap.add_argument("--files", type=int, default=100000, help="small files (default 100000)")
    ap.add_argument("--runs", type=int, default=3, help="profiled runs (default 3)")
    ap.add_argument("--freq", type=int, default=2500, help="samples per second per thread")
    ap.add_argument("--www", default=None,
                    help="parent of the release folder (default: inside the work folder), "
                         "e.g. the tmpfs /dev/shm for a faster set-up")
    ap.add_argument("--reuse", default=None, metavar="DIR",
                    help="serve the releases kept in DIR by an earlier run (see README.md)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args()
    if subprocess.run(["perf", "stat", "-e", "task-clock", "true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit("perf cannot measure here (install linux-perf; run as root)")

    args = argparse.Namespace(build=a.build, dir=a.dir, keep=a.keep, runs=a.runs, www=a.www,
                              reuse=a.reuse)
    b = e2e.Bench(args)
    try:
        b.log("phases: %s; %d cores usable" % (b.tool, b.cores))
        b.nginx = e2e.Nginx(b.www, os.path.join(b.work, "nginx"), b.cores)
        b.log("set-up:")
        release = "small-%d" % a.files  # the name bench_e2e.py gives the same release
        b.publish(release, lambda d: e2e.write_small(d, a.files, 200))
        folder = os.path.join(b.work, "game")
        b.install(release, folder)
        argv = b.update_argv(release, folder)
        perf_data = os.path.join(b.work, "perf.data")

        plain, traced, spans, cpus, starts, waits = [], [], {}, {}, {}, {}
        for r in range(a.runs):
            e2e.warm(folder, os.path.join(b.www, release))
            m = e2e.run_measured(argv)
            if m.code != 0:
                sys.exit("quillfen-tool update failed")
            plain.append(m.wall)
            e2e.warm(folder, os.path.join(b.www, release))
            phases, total, gaps = profile_once(perf_data, argv, a.freq)
            traced.append(total)
            per_run = {}
            for after, before, sec in gaps:
                per_run[(after, before)] = per_run.get((after, before), 0) + sec
            for k, sec in per_run.items():
                waits.setdefault(k, []).append(sec)
            for p, (span, cpu, at) in phases.items():
                spans.setdefault(p, []).append(span)
                cpus.setdefault(p, []).append(cpu)
                starts.setdefault(p, []).append(at)
            b.log("  run %d: %.3f s without perf, %.3f s sampled under perf" %
                  (r + 1, m.wall, total))

        b.log("\nup-to-date run of %d files, medians of %d runs (%d cores):" %
              (a.files, a.runs, b.cores))
        b.log("  whole process without perf: %.0f ms (min %.0f, max %.0f); first to last "
              "sample under perf: %.0f ms" % (statistics.median(plain) * 1e3, min(plain) * 1e3,
                                               max(plain) * 1e3,
                                               statistics.median(traced) * 1e3))
        b.log("  %-30s %10s %12s %10s" % ("phase", "starts at", "wall span", "CPU"))
        for p in sorted(spans, key=lambda p: statistics.median(starts[p])):
            # Scattered samples (a thread that wakes now and then, code between
            # the phases) have no span worth showing.
            span = ("%9.1f ms" % (statistics.median(spans[p]) * 1e3)
                    if p not in SCATTERED else "%12s" % "-")
            b.log("  %-30s %7.0f ms %s %7.1f ms" %
                  (p, statistics.median(starts[p]) * 1e3, span, statistics.median(cpus[p]) * 1e3))
        b.log("  (wall span: first to last sample of the phase in any thread; CPU: samples x "
              "%.1f ms, all threads)" % (1e3 / a.freq))
        b.log("  main thread without samples, over 2 ms, in most runs (blocked, or waiting for a "
              "core on a busy machine):")
        for (after, before), secs in sorted(waits.items(), key=lambda kv: -sum(kv[1])):
            if len(secs) * 2 > a.runs:
                b.log("    %6.1f ms between %s and %s (%d of %d runs)" %
                      (statistics.median(secs) * 1e3, after, before, len(secs), a.runs))
    finally:
        b.close()


if __name__ == "__main__":
    main()
