#!/usr/bin/env python3
"""End-to-end benchmark of `quillfen-tool update`, run by hand (see README.md).

Runs the built `quillfen-tool update` as a whole process, start to exit, on
real folders served by nginx on 127.0.0.1, and times it beside plain tools
doing the same work in the same run:

  up-to-date check  ours: `update` of an installed, unchanged folder
                    peer: find DIR -printf '%s %T@\\n'
  repair            ours: `update --repair` of an installed, intact folder
                    peer (small files): find | xargs -0 -P8 -n500 sha256sum
                    peer (large files): find | xargs -0 -P8 -n50 openssl dgst -sha256
  first install     ours: `update` into an empty folder
                    peers: one curl --parallel --parallel-max 32, and eight
                    curl processes x 4 transfers splitting the same objects;
                    the faster of the two is the baseline (with --compressed
                    for the release whose objects are gzip)

Every round runs each contender once, in the reverse order every other
round; the files a run reads are warmed in the page cache right before it
(the machines here evict idle file pages). Each figure is the median of the
rounds with its minimum and maximum, the peak resident memory of the
process tree (wait4's ru_maxrss: the largest single process) and the cores
the run had. Ratios are peer time / our time: ours faster >1.

Standard library only; needs nginx, curl, openssl, sha256sum, find, xargs.
"""

import argparse
import gzip
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


# ---- processes ---------------------------------------------------------------


class Measured:
    """One finished process tree: wall seconds, CPU seconds, peak RSS, exit."""

    def __init__(self, wall, cpu, maxrss_kb, code):
        self.wall = wall
        self.cpu = cpu
        self.maxrss_kb = maxrss_kb
        self.code = code


BEFORE = "quillfen-tool update (before)"

TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_measured(argv, stdout=None, stderr=None, memory=False):
    """Runs argv (a list) and returns a Measured: the wall time around the
    whole run, and the CPU time of the process and its descendants from
    wait4. Output goes to the given paths, or is thrown away.

    With `memory`, the run goes through GNU time, whose %M is wait4's
    ru_maxrss of a child that time forked: the largest of that process and
    its descendants. A child forked by this Python process would count the
    interpreter's own pages, which it shares until exec, so the peak of a
    direct child is not used unless /usr/bin/time is missing. Timed runs are
    direct children: time's own start would add a few ms to every figure."""
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    err = open(stderr, "wb") if stderr else subprocess.DEVNULL
    mem_file = None
    if memory and TIME:
        fd, mem_file = tempfile.mkstemp(prefix="quillfen-e2e-time-")
        os.close(fd)
        argv = [TIME, "-f", "%M", "-o", mem_file, "--"] + list(argv)
    try:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if stdout:
            out.close()
        if stderr:
            err.close()
    maxrss = ru.ru_maxrss
    if mem_file:
        with open(mem_file) as f:
            lines = f.read().split()
        os.unlink(mem_file)
        maxrss = int(lines[-1]) if lines and lines[-1].isdigit() else -1
    return Measured(wall, ru.ru_utime + ru.ru_stime, maxrss, p.returncode)


def sh(script):
    """Runs a shell command line, failing loudly."""
    r = subprocess.run(["sh", "-c", script], stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("command failed (%d): %s" % (r.returncode, script))


def q(path):
    """Shell quoting."""
    return "'" + str(path).replace("'", "'\\''") + "'"


def warm(*dirs):
    """Reads every file under the folders once, 8 at a time."""
    for d in dirs:
        sh("find %s -type f -print0 | xargs -0 -r -P8 -n2000 cat > /dev/null" % q(d))


def drop_tree(path):
    shutil.rmtree(path, ignore_errors=True)


# ---- test content -------------------------------------------------------------

ALPHABET16 = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))


def write_small(root, count, size, distinct=0):
    """count files of size random bytes, 100 to a folder; with `distinct`,
    the contents repeat after that many files."""
    for d in range((count + 99) // 100):
        os.makedirs(os.path.join(root, "d%04d" % d), exist_ok=True)
    block = os.urandom(size * min(count, distinct or 10000))
    per = len(block) // size
    for i in range(count):
        if i and i % per == 0 and not distinct:
            block = os.urandom(size * per)
        off = (i % per) * size
        fd = os.open(os.path.join(root, "d%04d" % (i // 100), "f%06d.bin" % i),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, block[off:off + size])
        os.close(fd)


def write_large(root, count, size, compressible):
    """count files of size bytes, 100 to a folder: random bytes, or random
    letters of a 16-letter alphabet, which gzip shrinks to about 57%."""
    for i in range(count):
        d = os.path.join(root, "d%02d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        data = os.urandom(size)
        if compressible:
            data = data.translate(ALPHABET16)
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(data)


# ---- nginx -----------------------------------------------------------------------


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    """nginx on 127.0.0.1 serving `www`; /enc/X serves www/X with
    Content-Encoding gzip (the .gz objects, for curl --compressed)."""

    def __init__(self, www, prefix, workers):
        self.proc = None
        os.makedirs(prefix, exist_ok=True)
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(prefix, "tmp", d), exist_ok=True)
        user = "user root root;\n" if os.geteuid() == 0 else ""
        for _ in range(5):
            port = free_port()
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(user + """worker_processes %d;
error_log %s/error.log warn;
pid %s/nginx.pid;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path %s/tmp/body;
  proxy_temp_path %s/tmp/proxy;
  fastcgi_temp_path %s/tmp/fastcgi;
  uwsgi_temp_path %s/tmp/uwsgi;
  scgi_temp_path %s/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  gzip off;
  keepalive_timeout 65;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:%d;
    server_name _;
    root %s;
    location /enc/ { alias %s/; add_header Content-Encoding gzip; }
  }
}
""" % ((workers,) + (prefix,) * 7 + (port, www, www)))
            pid_file = os.path.join(prefix, "nginx.pid")
            if os.path.exists(pid_file):
                os.unlink(pid_file)
            self.proc = subprocess.Popen(
                ["nginx", "-p", prefix + "/", "-e", prefix + "/error.log", "-c", conf,
                 "-g", "daemon off;"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 10
            while time.time() < deadline and self.proc.poll() is None:
                if os.path.exists(pid_file):
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        self.port = port
                        return
                    except OSError:
                        pass
                time.sleep(0.02)
            self.stop()
        sys.exit("nginx did not start; see %s/error.log" % prefix)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


# ---- the benchmark ---------------------------------------------------------------


def find_tool(build):
    for cand in (os.path.join(build, "tools", "quillfen-tool"),
                 os.path.join(build, "quillfen-tool")):
        if os.access(cand, os.X_OK):
            return cand
    for dirpath, _, files in os.walk(build):
        if "quillfen-tool" in files and os.access(os.path.join(dirpath, "quillfen-tool"), os.X_OK):
            return os.path.join(dirpath, "quillfen-tool")
    sys.exit("no built quillfen-tool in %s (build it: cmake --build %s)" % (build, build))


def fmt_s(v):
    return "%.3f s" % v


def fmt_mb(kb):
    if kb < 0:
        return "? MB"
    return "%.0f MB" % (kb / 1024.0) if kb >= 10240 else "%.1f MB" % (kb / 1024.0)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.tool = find_tool(self.build)
        # An earlier build's tool, timed beside ours on the same folders.
        self.before = None
        if getattr(args, "before", None):
            b = os.path.abspath(args.before)
            self.before = b if os.path.isfile(b) else find_tool(b)
        self.key_file = os.path.join(self.build, "dev-release.key")
        pub = os.path.join(self.build, "dev-release.pub")
        if not os.path.exists(self.key_file) or not os.path.exists(pub):
            sys.exit("no development key in %s (configure with an empty QUILLFEN_RELEASE_KEY)"
                     % self.build)
        with open(pub) as f:
            self.pub_hex = f.read().strip()
        self.cores = len(os.sched_getaffinity(0))
        self.work = tempfile.mkdtemp(prefix="quillfen-e2e-", dir=args.dir)
        self.www_parent = None
        if getattr(args, "reuse", None):
            # Releases kept from an earlier run (--www ... --keep): used as they are.
            self.www = os.path.abspath(args.reuse)
        elif getattr(args, "www", None):
            # The release folders elsewhere, e.g. on a tmpfs, where publish's
            # flush of every object costs nothing.
            self.www_parent = tempfile.mkdtemp(prefix="quillfen-e2e-www-", dir=args.www)
            self.www = self.www_parent
        else:
            self.www = os.path.join(self.work, "www")
            os.makedirs(self.www)
        self.rows = []  # (work, ours text, peer text, ratio text)
        self.nginx = None

    def with_before(self, contenders, name, folder, **kw):
        """Adds the earlier build's run, prepared as ours is, when there is one."""
        if not self.before:
            return contenders
        prepare = contenders[0][1]
        return contenders + [(BEFORE, prepare,
                              lambda mem: self.ours(name, folder, memory=mem, tool=self.before,
                                                    **kw))]

    def log(self, text):
        print(text, flush=True)

    # -- set-up ---------------------------------------------------------------

    def publish(self, name, writer):
        src = os.path.join(self.work, "src-" + name)
        if os.path.exists(os.path.join(self.www, name, "manifest.sig")):
            with gzip.open(os.path.join(self.www, name, "manifest.json.gz"), "rb") as f:
                files = json.load(f)["files"]
            self.log("  %s: %d files, reused from %s" % (name, len(files), self.www))
            return files
        t = time.perf_counter()
        writer(src)
        made = time.perf_counter() - t
        t = time.perf_counter()
        r = subprocess.run([self.tool, "publish", src, os.path.join(self.www, name),
                            "--key", self.key_file, "--version", "1.0." + name],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            sys.exit("publish of %s failed: %s" % (name, r.stderr))
        published = time.perf_counter() - t
        drop_tree(src)
        with gzip.open(os.path.join(self.www, name, "manifest.json.gz"), "rb") as f:
            files = json.load(f)["files"]
        packed = sum(e.get("c", e["s"]) for e in files)
        self.log("  %s: %d files, %.0f MB installed, %.0f MB to download; made in %.1f s, "
                 "published in %.1f s" % (name, len(files), sum(e["s"] for e in files) / 1e6,
                                          packed / 1e6, made, published))
        return files

    def update_argv(self, name, folder, repair=False, tool=None):
        argv = [tool or self.tool, "update", folder, "--files", self.nginx.url(name + "/"),
                "--key", self.pub_hex]
        if repair:
            argv.append("--repair")
        return argv

    def ours(self, name, folder, repair=False, expect_downloads=None, memory=False, tool=None):
        """One measured `update` (of `tool`, by default the build's); checks
        its outcome."""
        out = os.path.join(self.work, "ours.out")
        err = os.path.join(self.work, "ours.err")
        m = run_measured(self.update_argv(name, folder, repair, tool), out, err, memory)
        with open(out) as f:
            last = f.read().strip().splitlines()
        with open(err) as f:
            errtext = f.read()
        if m.code != 0 or not last or last[-1] != "Ready to play":
            sys.exit("quillfen-tool update failed (exit %d): %s %s" % (m.code, last, errtext))
        downloaded = "Downloading" in errtext
        if expect_downloads is not None and downloaded != expect_downloads:
            sys.exit("quillfen-tool update %s download: %s" %
                     ("did not" if expect_downloads else "did", errtext))
        return m

    def install(self, name, folder):
        drop_tree(folder)
        m = self.ours(name, folder, expect_downloads=True)
        self.log("  installed %s with quillfen-tool update in %.2f s" % (name, m.wall))

    # -- measuring ------------------------------------------------------------

    def rounds(self, title, contenders, runs):
        """contenders: list of (label, prepare(), run(memory) -> Measured).
        Runs `runs` timed rounds, then one more run of each contender for its
        peak memory. Returns ({label: [Measured]}, {label: peak kB})."""
        self.log("\n[%s] %d cores, %d rounds" % (title, self.cores, runs))
        got = {label: [] for label, _, _ in contenders}
        for r in range(runs):
            order = contenders if r % 2 == 0 else list(reversed(contenders))
            line = []
            for label, prepare, run in order:
                prepare()
                m = run(False)
                if m.code != 0:
                    sys.exit("%s failed with exit code %d" % (label, m.code))
                got[label].append(m)
                line.append("%s %.3f s" % (label, m.wall))
            self.log("  round %d: %s" % (r + 1, ", ".join(line)))
        peak = {}
        for label, prepare, run in contenders:
            prepare()
            m = run(True)
            if m.code != 0:
                sys.exit("%s failed with exit code %d" % (label, m.code))
            peak[label] = m.maxrss_kb
        return got, peak

    def summary(self, got, label):
        walls = [m.wall for m in got[label]]
        med = statistics.median(walls)
        cpu = statistics.median(m.cpu for m in got[label])
        return med, min(walls), max(walls), cpu

    def report(self, work, measured, ours_label, peer_labels, peer_names, goal=None,
               memory_goal_mb=None):
        """Prints the medians and the ratio against the fastest peer, and
        whether the goal (a ratio at least `goal`, a peak under
        `memory_goal_mb`) is met."""
        got, peak = measured
        om, olo, ohi, ocpu = self.summary(got, ours_label)
        self.log("  %-44s median %s (min %.3f, max %.3f), cpu %.2f s, peak %s" %
                 (ours_label, fmt_s(om), olo, ohi, ocpu, fmt_mb(peak[ours_label])))
        before_text = ""
        if BEFORE in got:
            bm, blo, bhi, bcpu = self.summary(got, BEFORE)
            fastest_peer = min(self.summary(got, label)[0] for label in peer_labels)
            self.log("  %-44s median %s (min %.3f, max %.3f), cpu %.2f s, peak %s; ratio against "
                     "the peer %.2f; ours is %.2f times as fast" %
                     (BEFORE, fmt_s(bm), blo, bhi, bcpu, fmt_mb(peak[BEFORE]), fastest_peer / bm,
                      bm / om))
            before_text = "%s (%.3f-%.3f), %s, ratio %.2f" % (fmt_s(bm), blo, bhi,
                                                             fmt_mb(peak[BEFORE]),
                                                             fastest_peer / bm)
        best = None
        for label in peer_labels:
            pm, plo, phi, pcpu = self.summary(got, label)
            self.log("  %-44s median %s (min %.3f, max %.3f), cpu %.2f s, peak %s; "
                     "ratio %.2f" % (label, fmt_s(pm), plo, phi, pcpu, fmt_mb(peak[label]),
                                     pm / om))
            if best is None or pm < best[1]:
                best = (label, pm)
        # The ratio of each round against the same round's fastest peer.
        per_round = []
        for i in range(len(got[ours_label])):
            fastest = min(got[label][i].wall for label in peer_labels)
            per_round.append(fastest / got[ours_label][i].wall)
        ratio = best[1] / om
        self.log("  ratio (ours faster >1), %d cores: %.2f against %s (rounds %.2f-%.2f)" %
                 (self.cores, ratio, best[0], min(per_round), max(per_round)))
        verdict = "-"
        if goal is not None:
            met = ratio >= goal
            verdict = ">= %.1f" % goal
            if memory_goal_mb is not None:
                met = met and 0 <= peak[ours_label] < memory_goal_mb * 1024
                verdict += ", < %d MB" % memory_goal_mb
            verdict += ": " + ("met" if met else "not met")
            self.log("  goal (ratio %s" % verdict.replace(":", "):"))
        self.rows.append((work, "%s (%.3f-%.3f), %s" % (fmt_s(om), olo, ohi,
                                                       fmt_mb(peak[ours_label])),
                          "%s %s (%.3f-%.3f), %s" % (peer_names[best[0]], fmt_s(best[1]),
                                                    self.summary(got, best[0])[1],
                                                    self.summary(got, best[0])[2],
                                                    fmt_mb(peak[best[0]])),
                          "%.2f (%.2f-%.2f)" % (ratio, min(per_round), max(per_round)),
                          verdict) + ((before_text,) if self.before else ()))

    # -- the parts --------------------------------------------------------------

    def up_to_date(self, name, folder, count):
        c = [
            ("quillfen-tool update", lambda: warm(folder, os.path.join(self.www, name)),
             lambda mem: self.ours(name, folder, expect_downloads=False, memory=mem)),
            ("find -printf", lambda: warm(folder),
             lambda mem: run_measured(["find", folder, "-printf", "%s %T@\\n"], memory=mem)),
        ]
        c = self.with_before(c, name, folder, expect_downloads=False)
        got = self.rounds("up-to-date check, %d files" % count, c, self.args.runs)
        # The goals: 1.5 times find, and a peak under 60 MB at 100,000 files
        # and under 250 MB at 500,000.
        memory_goal = {100000: 60, 500000: 250}.get(count)
        self.report("up-to-date check, %d files" % count, got, "quillfen-tool update",
                    ["find -printf"], {"find -printf": "`find -printf '%s %T@'`"}, 1.5,
                    memory_goal)

    def repair(self, name, folder, what, small):
        files = "find %s -path %s -prune -o -type f -print0" % (q(folder),
                                                               q(os.path.join(folder, ".quillfen")))
        if small:
            label = "find | xargs -0 -P8 -n500 sha256sum"
            peer = files + " | xargs -0 -P8 -n500 sha256sum > /dev/null"
        else:
            label = "find | xargs -0 -P8 -n50 openssl dgst"
            peer = files + " | xargs -0 -P8 -n50 openssl dgst -sha256 > /dev/null"
        c = [
            ("quillfen-tool update --repair", lambda: warm(folder, os.path.join(self.www, name)),
             lambda mem: self.ours(name, folder, repair=True, expect_downloads=False, memory=mem)),
            (label, lambda: warm(folder),
             lambda mem: run_measured(["sh", "-c", peer], memory=mem)),
        ]
        c = self.with_before(c, name, folder, repair=True, expect_downloads=False)
        got = self.rounds("repair, %s" % what, c, self.args.runs)
        self.report("repair %s" % what, got, "quillfen-tool update --repair", [label],
                    {label: "`%s`" % label}, 1.0)

    def first_install(self, name, files, what, gz, goal=None):
        objects = os.path.join(self.www, name, "objects")
        target = os.path.join(self.work, "install-" + name)
        cfg_dir = os.path.join(self.work, "curl-" + name)
        os.makedirs(cfg_dir, exist_ok=True)

        # The same objects, written to the same paths as the install.
        def entry_url(e):
            sha = e["h"]
            if e.get("z"):
                return self.nginx.url("enc/%s/objects/%s/%s.gz" % (name, sha[:2], sha))
            return self.nginx.url("%s/objects/%s/%s" % (name, sha[:2], sha))

        def config(path, part):
            with open(path, "w") as f:
                for e in part:
                    f.write('url = "%s"\noutput = "%s"\n' %
                            (entry_url(e), os.path.join(target, e["p"])))

        config(os.path.join(cfg_dir, "all"), files)
        procs = min(8, len(files))
        for p in range(procs):
            config(os.path.join(cfg_dir, "part%d" % p),
                   files[len(files) * p // procs:len(files) * (p + 1) // procs])
        common = "curl -s -S -f --no-progress-meter --create-dirs --parallel"
        if gz:
            common += " --compressed"
        one = "%s --parallel-max 32 -K %s" % (common, q(os.path.join(cfg_dir, "all")))
        eight = " ".join("%s --parallel-max 4 -K %s & p%d=$!;" %
                         (common, q(os.path.join(cfg_dir, "part%d" % p)), p) for p in range(procs))
        eight += " s=0; for p in %s; do wait $p || s=1; done; exit $s" % " ".join(
            "$p%d" % p for p in range(procs))

        def prepare():
            drop_tree(target)
            sh("sync")
            warm(os.path.join(self.www, name))

        flag = " --compressed" if gz else ""
        l1 = "curl%s, 1 process x 32" % flag
        l8 = "curl%s, 8 processes x 4" % flag
        c = [
            ("quillfen-tool update", prepare,
             lambda mem: self.ours(name, target, expect_downloads=True, memory=mem)),
            (l1, prepare, lambda mem: run_measured(["sh", "-c", one], memory=mem)),
            (l8, prepare, lambda mem: run_measured(["sh", "-c", eight], memory=mem)),
        ]
        c = self.with_before(c, name, target, expect_downloads=True)
        got = self.rounds("first install, %s" % what, c, self.args.runs)
        # The last run (curl's) left a complete copy: spot-check that it holds
        # the installed content (decoded, for gzip).
        sample = files[len(files) // 2]
        if os.path.exists(os.path.join(target, sample["p"])):
            with open(os.path.join(target, sample["p"]), "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != sample["h"]:
                    sys.exit("the last run's %s does not match its release entry" % sample["p"])
        self.report("install %s" % what, got, "quillfen-tool update", [l1, l8], goal=goal,
                    peer_names=
                    {l1: "`curl%s --parallel-max 32`" % flag,
                     l8: "8 `curl%s` processes x 4 transfers" % flag})
        drop_tree(target)

    def parse_pin(self, cpu_list):
        """"all", or a CPU list as taskset takes it: "0,1", "0-3,8"."""
        if cpu_list in ("", "all"):
            return set(range(os.cpu_count()))
        cpus = set()
        for part in cpu_list.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        return cpus

    def run(self):
        a = self.args
        parts = set(a.only.split(",")) if a.only else {"uptodate", "repair", "install"}
        self.log("bench_e2e: %s" % self.tool)
        self.log("work folder: %s" % self.work)
        if not TIME:
            self.log("note: no /usr/bin/time; peak memory is wait4's and includes this "
                     "Python process's pages, held by each child until it starts its program")
        self.nginx = Nginx(self.www, os.path.join(self.work, "nginx"),
                           a.nginx_workers or self.cores)
        self.log("set-up, on %d cores:" % self.cores)
        # Release names carry their parameters, so that --reuse finds the right ones.
        n_small = "small-%d" % a.small
        n_big = "big-%dx%d" % (a.big, a.big_size)
        n_biggz = "biggz-%dx%d" % (a.big, a.big_size)
        n_huge = "huge-%d-%d" % (a.huge, a.huge_distinct)
        small = self.publish(n_small, lambda d: write_small(d, a.small, 200))
        big = self.publish(n_big, lambda d: write_large(d, a.big, a.big_size, False))
        biggz = None
        if "install" in parts:
            biggz = self.publish(n_biggz, lambda d: write_large(d, a.big, a.big_size, True))
        huge_n = a.huge if a.huge else 0
        if huge_n and "uptodate" in parts:
            self.publish(n_huge, lambda d: write_small(d, huge_n, 200, a.huge_distinct))

        inst_small = os.path.join(self.work, "game-small")
        inst_big = os.path.join(self.work, "game-big")
        inst_huge = os.path.join(self.work, "game-huge")
        if parts & {"uptodate", "repair"}:
            self.install(n_small, inst_small)
            self.install(n_big, inst_big)
        if huge_n and "uptodate" in parts:
            self.install(n_huge, inst_huge)

        summaries = []
        for cpu_list in a.pin or [""]:
            if cpu_list:
                os.sched_setaffinity(0, self.parse_pin(cpu_list))
            self.cores = len(os.sched_getaffinity(0))
            # nginx is started again so that it runs on the same cores.
            self.nginx.stop()
            self.nginx = Nginx(self.www, os.path.join(self.work, "nginx"),
                               a.nginx_workers or self.cores)
            self.rows = []
            self.log("\n==== %d cores usable (%s) of %d online; nginx workers: %d ====" %
                     (self.cores, ",".join(str(c) for c in sorted(os.sched_getaffinity(0))),
                      os.cpu_count(), a.nginx_workers or self.cores))
            if "uptodate" in parts:
                self.up_to_date(n_small, inst_small, a.small)
                if huge_n:
                    self.up_to_date(n_huge, inst_huge, huge_n)
            if "repair" in parts:
                self.repair(n_small, inst_small, "%d x 200 B" % a.small, True)
                self.repair(n_big, inst_big, "%d x %d B" % (a.big, a.big_size), False)
            if "install" in parts:
                self.first_install(n_big, big, "%d x %d B raw" % (a.big, a.big_size), False,
                                   1.1)
                packed = sum(e.get("c", e["s"]) for e in biggz)
                self.first_install(n_biggz, biggz, "%d x %d B, %.0f MB gzip" %
                                   (a.big, a.big_size, packed / 1e6), True, 1.1)
                if a.small_install:
                    self.first_install(n_small, small, "%d x 200 B" % a.small, False)
            lines = ["", "summary, %d cores: medians (min-max) and peak memory; the ratio is the "
                     "peer's median / ours (per round min-max), ours faster >1" % self.cores,
                     "| work | ours | peer | ratio (ours faster >1) | goal |" +
                     (" before (%s) |" % self.before if self.before else ""),
                     "|---|---|---|---|---|" + ("---|" if self.before else "")]
            for row in self.rows:
                lines.append("| %s |" % " | ".join(c.replace("|", "\\|") for c in row))
            self.log("\n".join(lines))
            summaries.append(lines)
        if len(summaries) > 1:
            for lines in summaries:
                self.log("\n".join(lines))

    def close(self):
        if self.nginx:
            self.nginx.stop()
        if not self.args.keep:
            drop_tree(self.work)
            if self.www_parent:
                drop_tree(self.www_parent)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"),
                   help="build folder holding tools/quillfen-tool and dev-release.key/.pub")
    p.add_argument("--dir", default=None, help="parent of the work folder (default: $TMPDIR)")
    p.add_argument("--runs", type=int, default=5, help="rounds per part (default 5)")
    p.add_argument("--small", type=int, default=100000, help="small files (default 100000)")
    p.add_argument("--big", type=int, default=1000, help="large files (default 1000)")
    p.add_argument("--big-size", type=int, default=1 << 20, help="bytes per large file")
    p.add_argument("--huge", type=int, nargs="?", const=500000, default=0,
                   help="also the up-to-date check of this many small files (500000 when "
                        "given alone)")
    p.add_argument("--huge-distinct", type=int, default=1000,
                   help="the --huge files' contents repeat after this many files (default 1000; "
                        "0: all distinct), which shortens publishing; the up-to-date check "
                        "reads no content")
    p.add_argument("--only", default="", help="comma-separated parts: uptodate,repair,install")
    p.add_argument("--small-install", action="store_true",
                   help="also time the first install of the small files")
    p.add_argument("--nginx-workers", type=int, default=0,
                   help="nginx worker processes (default: the usable cores)")
    p.add_argument("--pin", action="append", default=[],
                   help="after the set-up, run every part on these cores only (\"0,1\", "
                        "\"0-3\", or \"all\"); repeat for one pass per set, e.g. "
                        "--pin=all --pin=0,1")
    p.add_argument("--www", default=None,
                   help="parent of the release folders that nginx serves (default: inside the "
                        "work folder); a tmpfs such as /dev/shm makes publishing much faster")
    p.add_argument("--reuse", default=None, metavar="DIR",
                   help="serve the releases in DIR (the release folder of an earlier run with "
                        "--www and --keep) and publish only those missing there; DIR is kept")
    p.add_argument("--keep", action="store_true", help="keep the work folder (and --www's)")
    p.add_argument("--before", default=None, metavar="TOOL",
                   help="also time this quillfen-tool (or the one in this build folder) on the "
                        "same folders, in the same rounds, and print its figures beside ours")
    args = p.parse_args()
    b = Bench(args)
    try:
        b.run()
    finally:
        b.close()


if __name__ == "__main__":
    main()
