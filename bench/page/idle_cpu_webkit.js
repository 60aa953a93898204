#!/usr/bin/env node
// Idle CPU of the launcher page in the real window (WebKitGTK) under a
// private Xvfb: an installed copy of the built launcher is brought to "Ready
// to play" from a small release served on 127.0.0.1 (with three news
// entries), left alone for a warm-up, and then the CPU time of its whole
// process tree (the launcher and the web view's processes) is summed over
// the measuring window from /proc. The baseline is the same web view host
// (bench_blank_window) showing an empty page. Both run with animations and
// with reduced motion (GTK's gtk-enable-animations=false, which WebKitGTK
// reports to the page as prefers-reduced-motion: reduce).
//
//   node bench/page/idle_cpu_webkit.js [--seconds 20] [--warmup 4] [--repeat 3]
//        [--only animations|reduced] [--env NAME=VALUE]... [--shots DIR] [--inactive]
//   taskset -c 0,1 node bench/page/idle_cpu_webkit.js
//
// BUILD_DIR names the build folder (default: build). --env sets a variable
// for the launcher and the baseline (for instance
// WEBKIT_DISABLE_COMPOSITING_MODE=1 or QUILLFEN_WEBVIEW_COMPOSITING=on);
// --shots writes a screenshot of the window at the end of each measurement.
// The window is given the input focus (xdotool windowfocus) before the
// warm-up, as a window that the player looks at has it; the page keeps
// still in a window that is not active, which --inactive measures by giving
// the focus to the root window instead (without a window manager an X
// window that nobody took the focus from counts as active).
// Each case runs --repeat times, the page and its baseline one after the
// other, and the medians are printed with the load average.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const net = require("node:net");
const { spawn, execFileSync } = require("node:child_process");

const ROOT = path.resolve(__dirname, "..", "..");
const BUILD = path.resolve(ROOT, process.env.BUILD_DIR || "build");
const TOOL = path.join(BUILD, "tools", "quillfen-tool");
const LAUNCHER = path.join(BUILD, "src", "launcher", "Quillfen");
const BLANK = path.join(BUILD, "bench", "page", "bench_blank_window");
const KEY = path.join(BUILD, "dev-release.key");

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}
const SECONDS = arg("--seconds", 20);
const WARMUP = arg("--warmup", 4);
const REPEAT = arg("--repeat", 3);
const INACTIVE = process.argv.includes("--inactive");
const ONLY = (() => { const i = process.argv.indexOf("--only"); return i > 0 ? process.argv[i + 1] : ""; })();
const SHOTS = (() => { const i = process.argv.indexOf("--shots"); return i > 0 ? path.resolve(process.argv[i + 1]) : ""; })();
const EXTRA_ENV = {};
process.argv.forEach((a, i) => {
  if (a !== "--env") return;
  const kv = process.argv[i + 1] || "";
  const eq = kv.indexOf("=");
  if (eq > 0) EXTRA_ENV[kv.slice(0, eq)] = kv.slice(eq + 1);
});
const TICK = 100; // USER_HZ

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of `root` and every process below it, in total and by
// command name.
function treeCPU(root) {
  const parent = new Map();
  const cpu = new Map();
  const name = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync("/proc/" + d + "/stat", "utf8"); } catch { continue; }
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    parent.set(Number(d), Number(rest[1]));
    cpu.set(Number(d), (Number(rest[11]) + Number(rest[12])) / TICK);
    name.set(Number(d), stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")));
  }
  const by = {};
  const pids = [];
  let total = 0;
  for (const [pid, c] of cpu) {
    let p = pid;
    while (p && p !== root && p !== 1) p = parent.get(p);
    if (p !== root) continue;
    pids.push(pid);
    total += c;
    const n = pid === root ? "launcher" : name.get(pid);
    by[n] = (by[n] || 0) + c;
  }
  return { total, by, pids };
}

// Ends the processes of a tree found before its root ended (the web view's
// processes outlive the launcher by a moment) and waits for them.
async function endAll(pids) {
  for (const pid of pids) { try { process.kill(pid, "SIGTERM"); } catch {} }
  const end = Date.now() + 5000;
  while (Date.now() < end && pids.some((pid) => fs.existsSync("/proc/" + pid))) await sleep(50);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let out = "";
    x.on("error", reject);
    x.on("exit", (code) => reject(new Error("Xvfb ended with " + code)));
    x.stdio[3].on("data", (b) => {
      out += b;
      if (out.includes("\n")) resolve({ proc: x, display: ":" + out.trim() });
    });
  });
}

// A small release, three news entries, an empty page, all under www/.
function prepare(dir, port) {
  const game = path.join(dir, "game-src");
  fs.mkdirSync(path.join(game, "data"), { recursive: true });
  fs.writeFileSync(path.join(game, "version.dat"), Buffer.from([0x54, 0x57, 0x4b, 0, 0xd8, 0x04, 0, 0])); // build 1240
  fs.writeFileSync(path.join(game, "BrellinClient.exe"), "#!/bin/sh\n", { mode: 0o755 });
  for (let i = 0; i < 5; i++) fs.writeFileSync(path.join(game, "data", "part" + i + ".dat"), Buffer.alloc(20000, i));
  const www = path.join(dir, "www");
  execFileSync(TOOL, ["publish", game, path.join(www, "game"), "--key", KEY, "--version", "2026.12.21"], { stdio: "ignore" });
  fs.mkdirSync(path.join(www, "launcher"), { recursive: true });
  fs.copyFileSync(path.join(ROOT, "src", "launcher", "ui", "art", "s04.jpg"), path.join(www, "launcher", "festival.jpg"));
  fs.writeFileSync(path.join(www, "launcher", "news.json"), JSON.stringify({ items: [
    { title: "The Lantern Festival returns", date: "12 May", tag: "Event", text: "Float a lantern on the lake.", image: "festival.jpg" },
    { title: "Maintenance on Tuesday", date: "10 May", tag: "Maintenance", text: "06:00 to 09:00." },
    { title: "Patch notes", date: "2 May", tag: "Update", text: "Sailing and the new quays." },
  ] }));
  fs.mkdirSync(path.join(www, "blank"));
  fs.writeFileSync(path.join(www, "blank", "index.html"),
    "<!DOCTYPE html><html style=\"background:#061435\"><title>blank</title><body></body></html>");
  const inst = path.join(dir, "Tarnwick");
  fs.mkdirSync(path.join(inst, ".quillfen"), { recursive: true });
  fs.copyFileSync(LAUNCHER, path.join(inst, "Quillfen"));
  fs.chmodSync(path.join(inst, "Quillfen"), 0o755);
  fs.writeFileSync(path.join(inst, ".quillfen", "install.json"), JSON.stringify({ installed: "2026-12-21T09:00:00Z", desktopShortcut: false }));
  const base = "http://127.0.0.1:" + port;
  fs.writeFileSync(path.join(inst, ".quillfen", "launcher.json"), JSON.stringify({
    files: base + "/game/", news: base + "/launcher/news.json", clientText: "", server: "127.0.0.1:" + port }));
  return { www, inst };
}

function environment(dir, display, reduced) {
  const home = path.join(dir, reduced ? "home-reduced" : "home");
  const cfg = path.join(home, ".config");
  fs.mkdirSync(path.join(cfg, "gtk-3.0"), { recursive: true });
  fs.writeFileSync(path.join(cfg, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=" + (reduced ? "false" : "true") + "\n");
  const run = path.join(home, "run");
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const env = { PATH: process.env.PATH, HOME: home, DISPLAY: display, XDG_CONFIG_HOME: cfg,
    XDG_DATA_HOME: path.join(home, ".local", "share"), XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: run, LOCALAPPDATA: path.join(home, "local"), QUILLFEN_TEST_EVENTS: path.join(home, "events.txt"),
    NO_AT_BRIDGE: "1", LANG: "C.UTF-8" };
  Object.assign(env, EXTRA_ENV);
  return env;
}

async function waitFor(test, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (test()) return; await sleep(100); }
  throw new Error("timed out waiting for " + what);
}

// The window's id, or "" when none is shown with that title.
function windowId(display, title) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", title], { env: { ...process.env, DISPLAY: display } })
      .toString().trim().split("\n")[0];
  } catch { return ""; }
}

async function focusWindow(display, title, away) {
  const env = { ...process.env, DISPLAY: display };
  for (let i = 0; i < 50; i++) {
    const id = windowId(display, title);
    if (id) {
      const root = execFileSync("xwininfo", ["-root"], { env }).toString().match(/Window id: (0x[0-9a-f]+)/)[1];
      execFileSync("xdotool", ["windowfocus", away ? root : id], { env, stdio: "ignore" });
      return;
    }
    await sleep(100);
  }
  throw new Error("no window named " + title + " to focus");
}

function screenshot(display, title, file) {
  try {
    const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", title], { env: { ...process.env, DISPLAY: display } })
      .toString().trim().split("\n")[0];
    execFileSync("import", ["-window", id, file], { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
    return file;
  } catch (e) {
    return "(no screenshot: " + e.message.split("\n")[0] + ")";
  }
}

// Percent of one core over the measuring window, in total and by process
// name; `shot` names a screenshot to take at the end.
async function measure(cmd, args, env, ready, shot, title) {
  const p = spawn(cmd, args, { env, stdio: "ignore" });
  let tree = [];
  try {
    await ready();
    await focusWindow(env.DISPLAY, title, INACTIVE);
    await sleep(WARMUP * 1000);
    const c0 = treeCPU(p.pid);
    const t0 = process.hrtime.bigint();
    await sleep(SECONDS * 1000);
    const c1 = treeCPU(p.pid);
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    tree = c1.pids.filter((pid) => pid !== p.pid);
    if (p.exitCode !== null) throw new Error(path.basename(cmd) + " ended during the measurement");
    if (shot) screenshot(env.DISPLAY, shot.title, shot.file);
    const by = {};
    for (const n of Object.keys(c1.by)) by[n] = (100 * (c1.by[n] - (c0.by[n] || 0))) / wall;
    return { total: (100 * (c1.total - c0.total)) / wall, by };
  } finally {
    if (!tree.length) tree = treeCPU(p.pid).pids.filter((pid) => pid !== p.pid);
    p.kill("SIGTERM");
    await new Promise((r) => (p.exitCode !== null ? r() : p.on("exit", r)));
    await endAll(tree);
  }
}

(async () => {
  for (const f of [TOOL, LAUNCHER, BLANK, KEY]) {
    if (!fs.existsSync(f)) { console.error("idle_cpu_webkit: %s is missing; build first (BUILD_DIR=%s)", f, BUILD); process.exit(2); }
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillfen-idle-"));
  const port = await freePort();
  const { www, inst } = prepare(dir, port);
  const server = spawn(TOOL, ["serve", www, "--port", String(port), "--bind", "127.0.0.1"], { stdio: "ignore" });
  const x = await startXvfb();
  let affinity = "";
  try { affinity = fs.readFileSync("/proc/self/status", "utf8").match(/Cpus_allowed_list:\s*(\S+)/)[1]; } catch {}
  const extra = Object.entries(EXTRA_ENV).map(([k, v]) => k + "=" + v).join(" ");
  console.log("idle CPU of the launcher page in WebKitGTK under Xvfb%s, window %s, %d s after %d s warm-up, %d runs, cores allowed: %s",
    extra ? " (" + extra + ")" : "", INACTIVE ? "not active" : "focused", SECONDS, WARMUP, REPEAT, affinity);
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
  const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  try {
    for (const reduced of [false, true]) {
      if ((ONLY === "animations" && reduced) || (ONLY === "reduced" && !reduced)) continue;
      const label = reduced ? "reduced motion" : "animations    ";
      const pages = [], bases = [], shares = [], loads = [];
      for (let run = 0; run < REPEAT; run++) {
        const env = environment(dir, x.display, reduced);
        const events = env.QUILLFEN_TEST_EVENTS;
        fs.rmSync(events, { force: true });
        fs.rmSync(path.join(inst, ".quillfen", "news.json"), { force: true });
        const shot = SHOTS ? { title: "Tarnwick", file: path.join(SHOTS, (reduced ? "reduced-" : "animations-") + run + ".png") } : null;
        const page = await measure(path.join(inst, "Quillfen"), [], env, () =>
          waitFor(() => fs.existsSync(events) && fs.readFileSync(events, "utf8").includes("Ready to play"), 60000, "Ready to play"),
          shot, "Tarnwick");
        const base = await measure(BLANK, ["http://127.0.0.1:" + port + "/blank/index.html"], env, () => sleep(1500), null,
          "idle baseline");
        pages.push(page.total); bases.push(base.total); shares.push(page.total - base.total); loads.push(load());
        const parts = Object.entries(page.by).filter(([, v]) => v >= 0.05).map(([k, v]) => k + " " + v.toFixed(1)).join(", ");
        console.log("  run %d %s  page %s%% (%s)  empty page %s%%  load %s", run + 1, label.trim(), page.total.toFixed(2), parts,
          base.total.toFixed(2), loads[run]);
      }
      console.log("%s  median: page %s%%  empty page %s%%  page's share %s%% of one core",
        label, median(pages).toFixed(2), median(bases).toFixed(2), median(shares).toFixed(2));
    }
  } finally {
    server.kill("SIGTERM");
    x.proc.removeAllListeners("exit");
    x.proc.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error("idle_cpu_webkit: " + e.message); process.exit(1); });
