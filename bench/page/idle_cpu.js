#!/usr/bin/env node
// Idle CPU of the launcher page in headless chromium: the page is opened in
// launcher mode with news shown and the state "ready" (the dock idle, PLAY
// enabled), left alone for a warm-up, and then the CPU time of every
// chromium process (browser, renderer, GPU/compositor, utility) is summed
// over the measuring window from /proc. Each case runs against a baseline
// of the same browser showing an empty page, so the page's own share can be
// read off.
//
//   node bench/page/idle_cpu.js [--seconds 20] [--warmup 4] [--repeat 3]
//   taskset -c 0,1 node bench/page/idle_cpu.js
//
// Figures are percent of one core: CPU seconds / wall seconds * 100. Each
// case runs --repeat times (the page, then its baseline); the medians are
// printed with the load average of each run.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { setup } = require(path.join(__dirname, "..", "..", "tests", "page", "harness.js"));

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}
const SECONDS = arg("--seconds", 20);
const WARMUP = arg("--warmup", 4);
const REPEAT = arg("--repeat", 3);
const TICK = 100; // clock ticks per second for /proc/<pid>/stat (USER_HZ)

// CPU seconds used so far by all descendants of this node process.
function descendantsCPU() {
  const parent = new Map();
  const cpu = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync("/proc/" + d + "/stat", "utf8"); } catch { continue; }
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    parent.set(Number(d), Number(rest[1]));
    cpu.set(Number(d), (Number(rest[11]) + Number(rest[12])) / TICK);
  }
  let total = 0;
  for (const [pid, c] of cpu) {
    let p = parent.get(pid);
    while (p && p !== process.pid && p !== 1) p = parent.get(p);
    if (p === process.pid) total += c;
  }
  return total;
}

async function measure(page) {
  await page.waitForTimeout(WARMUP * 1000);
  const c0 = descendantsCPU();
  const t0 = process.hrtime.bigint();
  await page.waitForTimeout(SECONDS * 1000);
  const c1 = descendantsCPU();
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return (100 * (c1 - c0)) / wall;
}

const FEED = (origin) => ({ base: "http://127.0.0.1:8080/launcher/news.json", items: [
  { title: "The Lantern Festival returns", date: "12 May", tag: "Event", text: "Float a lantern on the lake.", body: "", image: origin + "/ext/a.png", link: "" },
  { title: "Maintenance on Tuesday", date: "10 May", tag: "Maintenance", text: "06:00 to 09:00.", body: "", image: "", link: "" },
  { title: "Patch notes", date: "2 May", tag: "Update", text: "Sailing and the new quays.", body: "", image: "", link: "" },
] });

async function run(h, reducedMotion) {
  const L = await h.open({}, { reducedMotion });
  await L.emit("news", FEED(h.srv.origin));
  await L.emit("state", { state: "ready", message: "Ready to play", release: "2025.05.12", clientVersion: 1240 });
  const page = await measure(L.page);
  await L.close();
  // the same browser with an empty page, for the baseline
  const ctx = await h.browser.newContext({ viewport: { width: 1120, height: 680 } });
  const blank = await ctx.newPage();
  await blank.goto("about:blank");
  const base = await measure(blank);
  await ctx.close();
  return { page, base };
}

(async () => {
  const h = await setup();
  let affinity = "";
  try { affinity = fs.readFileSync("/proc/self/status", "utf8").match(/Cpus_allowed_list:\s*(\S+)/)[1]; } catch {}
  console.log("idle CPU of the launcher page, %d s after %d s warm-up, cores allowed: %s", SECONDS, WARMUP, affinity);
  try {
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
    const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
    for (const reduced of [false, true]) {
      const label = reduced ? "reduced motion" : "animations    ";
      const pages = [], bases = [], shares = [];
      for (let i = 0; i < REPEAT; i++) {
        const r = await run(h, reduced);
        pages.push(r.page); bases.push(r.base); shares.push(r.page - r.base);
        console.log("  run %d %s  page %s%%  empty page %s%%  load %s", i + 1, label.trim(), r.page.toFixed(2), r.base.toFixed(2), load());
      }
      console.log("%s  median: page %s%%  empty page %s%%  page's share %s%% of one core",
        label, median(pages).toFixed(2), median(bases).toFixed(2), median(shares).toFixed(2));
    }
  } finally {
    await h.close();
  }
})();
