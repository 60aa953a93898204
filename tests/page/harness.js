// Test harness for the launcher page: serves src/launcher/ui from a small
// static server on 127.0.0.1 (random port, under a random path prefix like
// the launcher's own page server), opens it in Debian's chromium through
// playwright-core, and puts a stand-in for the launcher's bridge in place
// before the page's script runs.
//
// The stand-in bridge (window.__bridge in the page):
//   - defines every page function; each call is recorded as {name, args} and
//     answered from the test's table of answers: a plain value resolves the
//     promise, {reject: text} rejects it, {hold: true} leaves it pending until
//     the test calls release(name, value) or release(name, {reject: text});
//   - queues events pushed before pageReady and delivers them, in order, when
//     the page calls pageReady (as the launcher does); later events go
//     straight to window.onEvent.
"use strict";

const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");

let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  throw new Error("playwright-core is missing: run scripts/setup (it runs npm ci in the source folder)");
}

const UI_DIR = path.resolve(__dirname, "..", "..", "src", "launcher", "ui");
const CHROMIUM = process.env.QUILLFEN_CHROMIUM || "/usr/bin/chromium";
const TYPES = { ".html": "text/html; charset=utf-8", ".png": "image/png", ".jpg": "image/jpeg", ".svg": "image/svg+xml",
                ".json": "application/json" };

// The default answers of a launcher in launcher mode.
const PAGE_FUNCTIONS = ["appInfo", "pageReady", "browse", "install", "updateGame", "repairGame", "cancelUpdate", "play",
  "openFolder", "getOptions", "saveOptions", "uninstall", "serverStatus", "loadNews", "dragWindow", "minimizeWindow",
  "closeWindow", "openLink"];

function defaultAnswers(mode) {
  return {
    appInfo: { mode: mode || "launcher", name: "Quillfen", title: "Quillfen - Tarnwick", version: "1.0.8", dir: "/games/Tarnwick",
      defaultDir: "/home/player/Games/Tarnwick", news: "http://127.0.0.1:8080/launcher/news.json", needGB: 12.5,
      freeGB: 431.27, clientVersion: 0 },
    pageReady: null, browse: "", install: "", updateGame: null, repairGame: null, cancelUpdate: null, play: "",
    openFolder: null, getOptions: { options: [], values: {}, gameRunning: false }, saveOptions: "", uninstall: null,
    serverStatus: { online: true, ms: 23 }, loadNews: null, dragWindow: null, minimizeWindow: null, closeWindow: null,
    openLink: null,
  };
}

// Runs in the page before its own script.
function installBridge(config) {
  const calls = [];
  const held = {};
  const queue = [];
  let ready = false;
  const answers = config.answers;
  function deliver(name, data) {
    if (typeof window.onEvent === "function") window.onEvent(name, data);
  }
  const bridge = {
    calls,
    answers,
    emit(name, data) {
      if (ready) deliver(name, data);
      else queue.push([name, data]);
    },
    release(name, value) {
      const waiting = held[name] || [];
      const next = waiting.shift();
      if (!next) throw new Error("no held call of " + name);
      if (value && typeof value === "object" && "reject" in value) next.reject(value.reject);
      else next.resolve(value);
    },
    heldCount(name) { return (held[name] || []).length; },
  };
  Object.defineProperty(window, "__bridge", { value: bridge });
  for (const name of config.names) {
    window[name] = function (...args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      if (name === "pageReady") {
        ready = true;
        const q = queue.splice(0);
        // like the launcher: queued events run after the call returned
        setTimeout(() => { for (const [n, d] of q) deliver(n, d); }, 0);
      }
      const a = Object.prototype.hasOwnProperty.call(answers, name) ? answers[name] : null;
      if (a && typeof a === "object" && a.hold === true) {
        return new Promise((resolve, reject) => { (held[name] = held[name] || []).push({ resolve, reject }); });
      }
      if (a && typeof a === "object" && "reject" in a) return Promise.reject(a.reject);
      return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
    };
  }
}

// The static server: the ui folder under a random prefix, plus /ext/... for
// pictures that stand for the publisher's (news images), every request logged.
async function startServer() {
  const prefix = "/" + crypto.randomBytes(16).toString("hex") + "/";
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url.pathname);
    let file = null;
    if (url.pathname.startsWith(prefix)) {
      const rel = decodeURIComponent(url.pathname.slice(prefix.length)) || "index.html";
      file = path.join(UI_DIR, rel);
      if (!file.startsWith(UI_DIR + path.sep)) file = null;
    } else if (url.pathname.startsWith("/ext/")) {
      // any picture the news points at: the emblem stands in for it
      file = path.join(UI_DIR, "art", "seal.png");
    }
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = "http://127.0.0.1:" + server.address().port;
  return { server, origin, base: origin + prefix, requests, close: () => new Promise((r) => server.close(r)) };
}

const LAUNCH_ARGS = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio"];

async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: LAUNCH_ARGS });
}

// One browser and one server for a test file.
async function setup() {
  const browser = await launchBrowser();
  const srv = await startServer();
  return {
    browser, srv,
    async close() { await browser.close(); await srv.close(); },
    // Opens the page; answers: overrides of the default answers (per page
    // function); options: mode ("launcher"/"install"), reducedMotion, locale.
    async open(answers = {}, options = {}) {
      const context = await browser.newContext({
        viewport: { width: 1120, height: 680 },
        deviceScaleFactor: options.deviceScaleFactor || 1,
        reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
        locale: options.locale || "en-US",
      });
      if (options.clock) await context.clock.install();
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
      const all = Object.assign(defaultAnswers(options.mode), answers);
      await page.addInitScript(installBridge, { names: PAGE_FUNCTIONS, answers: all });
      await page.goto(srv.base);
      if (options.waitReady !== false) await page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === "pageReady"));
      return new Launcher(context, page, errors);
    },
  };
}

class Launcher {
  constructor(context, page, errors) {
    this.context = context;
    this.page = page;
    this.errors = errors;
  }
  async close() { await this.context.close(); }
  calls(name) {
    return this.page.evaluate((n) => window.__bridge.calls.filter((c) => !n || c.name === n), name || null);
  }
  async names() { return (await this.calls()).map((c) => c.name); }
  async emit(name, data) {
    await this.page.evaluate(([n, d]) => window.__bridge.emit(n, d), [name, data]);
  }
  async release(name, value) {
    await this.page.evaluate(([n, v]) => window.__bridge.release(n, v), [name, value]);
  }
  setAnswer(name, value) {
    return this.page.evaluate(([n, v]) => { window.__bridge.answers[n] = v; }, [name, value]);
  }
  text(selector) { return this.page.locator(selector).first().textContent(); }
  // What the dock shows, read off the page.
  dock() {
    return this.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (e) => !e.hidden && getComputedStyle(e).display !== "none";
      return {
        text: $("statusText").textContent,
        icon: $("statusIcon").className.replace("ico", "").trim(),
        red: getComputedStyle($("status")).color === "rgb(255, 180, 171)",
        play: !$("play").disabled,
        pause: shown($("pauseLink")),
        update: shown($("updateLink")),
        repair: !$("repairItem").disabled,
        sweep: $("bar").classList.contains("sweep"),
        track: shown($("track")) && getComputedStyle($("track")).visibility === "visible",
        detail: shown($("detail")),
        left: $("detailLeft").textContent,
        right: $("detailRight").textContent,
        width: parseFloat($("bar").style.width),
      };
    });
  }
  // Lets queued promise callbacks and timers of zero delay run.
  settle() { return this.page.evaluate(() => new Promise((r) => setTimeout(r, 30))); }
}

module.exports = { setup, launchBrowser, startServer, installBridge, defaultAnswers, PAGE_FUNCTIONS, UI_DIR, LAUNCH_ARGS, CHROMIUM };
