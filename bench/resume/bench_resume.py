#!/usr/bin/env python3
"""bench_resume: a download killed at about 60% continues from there.

One incompressible object (1 GiB by default) is published with the build's
development key and served by nginx on 127.0.0.1, whose access log records
each request's Range header and the body bytes it sent. The benchmark runs,
in one go:

  1. the baseline: `quillfen-tool update` of an empty folder, timed;
  2. the same update into a second folder, killed (SIGKILL) once the kept
     part of the object holds 60% of it;
  3. the update of that folder again, timed.

It prints the bytes nginx sent for the object on the third run against the
object's size (goal: about 40%), and the third run's time against the
baseline's. Standard library only; needs nginx. Run it on all cores and on
two (`taskset -c 0,1 bench/resume/bench_resume.py`).
"""

import argparse
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx(www, prefix):
    for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(prefix, "tmp", d), exist_ok=True)
    port = free_port()
    user = "user root root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(user + """worker_processes 2;
error_log {p}/error.log warn;
pid {p}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  default_type application/octet-stream;
  log_format sent '$uri $status $body_bytes_sent $http_range';
  access_log {p}/sent.log sent;
  client_body_temp_path {p}/tmp/body;
  proxy_temp_path {p}/tmp/proxy;
  fastcgi_temp_path {p}/tmp/fastcgi;
  uwsgi_temp_path {p}/tmp/uwsgi;
  scgi_temp_path {p}/tmp/scgi;
  sendfile on;
  gzip off;
  server {{
    listen 127.0.0.1:{port};
    root {www};
  }}
}}
""".format(p=prefix, port=port, www=www))
    proc = subprocess.Popen(["nginx", "-p", prefix + "/", "-e", prefix + "/error.log", "-c", conf,
                             "-g", "daemon off;"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            if os.path.exists(os.path.join(prefix, "nginx.pid")):
                return proc, port
        except OSError:
            pass
        time.sleep(0.02)
    proc.kill()
    sys.exit("nginx did not start; see %s/error.log" % prefix)


def publish_and_serve(tool, key, game, work):
    """Publishes `game` into work/www/game and serves work/www with nginx
    (prefix work/nginx): returns the nginx process, its prefix and the
    release's address."""
    www = os.path.join(work, "www")
    subprocess.run([tool, "publish", game, os.path.join(www, "game"), "--key", key,
                    "--version", "bench"], check=True, stdout=subprocess.DEVNULL)
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix)
    nginx, port = start_nginx(www, prefix)
    return nginx, prefix, "http://127.0.0.1:%d/game" % port


def sent_log(prefix):
    rows = []
    try:
        with open(os.path.join(prefix, "sent.log")) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 4:
                    rows.append((parts[0], int(parts[1]), int(parts[2]), parts[3]))
    except FileNotFoundError:
        pass
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--size-mb", type=int, default=1024, help="object size in MiB (default 1024)")
    ap.add_argument("--kill-at", type=float, default=0.6, help="kept share at the kill")
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one)")
    a = ap.parse_args()

    tool = os.path.join(a.build, "tools", "quillfen-tool")
    key = os.path.join(a.build, "dev-release.key")
    pub = open(os.path.join(a.build, "dev-release.pub")).read().strip()
    work = tempfile.mkdtemp(prefix="bench-resume-", dir=a.dir)
    print("cores: %d usable, %d online" % (len(os.sched_getaffinity(0)), os.cpu_count()))
    size = a.size_mb << 20
    game = os.path.join(work, "game")
    os.makedirs(os.path.join(game, "data"))
    with open(os.path.join(game, "data", "world.pak"), "wb") as f:
        for _ in range(a.size_mb):
            f.write(os.urandom(1 << 20))
    nginx, prefix, url = publish_and_serve(tool, key, game, work)
    try:
        def update(folder):
            t0 = time.monotonic()
            r = subprocess.run([tool, "update", folder, "--files", url, "--key", pub],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                sys.exit("update failed: %s %s" % (r.stdout, r.stderr))
            return time.monotonic() - t0

        full = update(os.path.join(work, "fresh"))
        print("baseline, a fresh download of %d MiB: %.2f s" % (a.size_mb, full))

        inst = os.path.join(work, "inst")
        p = subprocess.Popen([tool, "update", inst, "--files", url, "--key", pub],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kept = 0
        while p.poll() is None:
            parts = glob.glob(os.path.join(inst, "data", ".qln-r*.part"))
            if parts:
                try:
                    kept = os.path.getsize(parts[0])
                except OSError:
                    kept = 0
                if kept >= a.kill_at * size:
                    p.send_signal(signal.SIGKILL)
                    break
            time.sleep(0.001)
        p.wait()
        parts = glob.glob(os.path.join(inst, "data", ".qln-r*.part"))
        if not parts:
            sys.exit("the run ended before it could be killed; try a larger --size-mb")
        kept = os.path.getsize(parts[0])
        print("killed with %.1f%% of the object kept (%d bytes)" % (100.0 * kept / size, kept))

        time.sleep(0.5)  # nginx logs the cut request when it notices
        before = len(sent_log(prefix))
        resumed = update(inst)
        time.sleep(0.2)
        rows = [r for r in sent_log(prefix)[before:] if "/objects/" in r[0]]
        asked = sum(r[2] for r in rows)
        ranges = [r[3] for r in rows]
        print("second run: %.2f s; nginx sent %d bytes for the object (%.1f%% of it), "
              "status %s, Range %s" % (resumed, asked, 100.0 * asked / size,
                                       [r[1] for r in rows], ranges))
        print("ratio second run / fresh download: time %.3f, bytes %.3f (goal: bytes about %.2f)"
              % (resumed / full, asked / size, 1 - a.kill_at))
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
