// The page's frame: start-up order, title bar, server chip, the dock's
// reaction to "state" and "progress", the version label, PLAY, the links,
// the background and the particles.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { setup } = require("./harness");

let h;
before(async () => { h = await setup(); });
after(async () => { await h.close(); });

async function withPage(answers, options, fn) {
  const L = await h.open(answers, options);
  try {
    await fn(L);
    assert.deepEqual(L.errors, [], "the page reported errors");
  } finally {
    await L.close();
  }
}

describe("start-up", () => {
  test("launcher mode: appInfo first, then the probe and the news, pageReady last", async () => {
    await withPage({}, {}, async (L) => {
      const names = await L.names();
      assert.equal(names[0], "appInfo");
      assert.equal(names[names.length - 1], "pageReady");
      assert.deepEqual(names.slice().sort(), ["appInfo", "loadNews", "pageReady", "serverStatus"]);
      assert.equal(await L.page.title(), "Quillfen - Tarnwick");
      assert.equal(await L.page.isVisible("#launcher"), true);
      assert.equal(await L.page.isVisible("#settingsBtn"), true);
      assert.equal(await L.page.isVisible("#menuBtn"), true);
      assert.equal(await L.page.isVisible("#installShade"), false);
      // before any event
      const d = await L.dock();
      assert.equal(d.text, "Starting");
      assert.equal(d.icon, "");
      assert.equal(d.play, false);
      assert.equal(d.pause, false);
      assert.equal(d.update, false);
      assert.equal(await L.text("#newsList"), "No news yet");
    });
  });

  test("install mode: the installer, no news, no settings or menu", async () => {
    await withPage({}, { mode: "install" }, async (L) => {
      assert.deepEqual((await L.names()).slice().sort(), ["appInfo", "pageReady", "serverStatus"]);
      assert.equal((await L.names())[0], "appInfo");
      assert.equal(await L.page.isVisible("#installShade"), true);
      assert.equal(await L.page.isVisible("#launcher"), false);
      assert.equal(await L.page.isVisible("#settingsBtn"), false);
      assert.equal(await L.page.isVisible("#menuBtn"), false);
      assert.equal(await L.page.isVisible("#closeBtn"), true);
    });
  });

  test("the title stays Quillfen until appInfo answers, and nothing else is called before it", async () => {
    await withPage({ appInfo: { hold: true } }, { waitReady: false }, async (L) => {
      await L.page.waitForFunction(() => window.__bridge.heldCount("appInfo") === 1);
      assert.equal(await L.page.title(), "Quillfen");
      await L.settle();
      assert.deepEqual(await L.names(), ["appInfo"]);
      await L.release("appInfo", { mode: "launcher", title: "Tarnwick Launcher", version: "1.0.8", clientVersion: 0 });
      await L.page.waitForFunction(() => window.__bridge.calls.some((c) => c.name === "pageReady"));
      assert.equal(await L.page.title(), "Tarnwick Launcher");
    });
  });

  test("a failed appInfo still leaves a working page that takes events", async () => {
    await withPage({ appInfo: { reject: "no description" } }, {}, async (L) => {
      await L.settle();
      assert.match((await L.dock()).text, /no description/);
      assert.deepEqual((await L.names()).slice().sort(), ["appInfo", "loadNews", "pageReady", "serverStatus"]);
      await L.emit("state", { state: "ready", message: "Ready to play", release: "", clientVersion: 0 });
      assert.equal((await L.dock()).play, true);
    });
  });

  test("events that arrive before pageReady are shown once it is called", async () => {
    await withPage({ pageReady: { hold: true } }, {}, async (L) => {
      await L.emit("state", { state: "checking", message: "Checking files", release: "", clientVersion: 0 });
      await L.emit("progress", { Phase: "check", FilesDone: 3, FilesTotal: 9 });
      await L.settle();
      const d = await L.dock();
      assert.equal(d.text, "Checking files");
      assert.equal(d.left, "3 / 9 files");
    });
  });

  test("unknown events are ignored and a malformed one does not stop the next", async () => {
    await withPage({}, {}, async (L) => {
      await L.page.evaluate(() => {
        window.onEvent("weather", { rain: true });
        window.onEvent("progress", null);
        window.onEvent("state", "not an object");
      });
      await L.emit("state", { state: "ready", message: "Ready to play", release: "r1", clientVersion: 5 });
      assert.equal((await L.dock()).text, "Ready to play");
    });
  });
});

describe("title bar", () => {
  test("a primary press on free space drags the window; buttons, the chip and other buttons do not", async () => {
    await withPage({}, {}, async (L) => {
      const drags = async () => (await L.calls("dragWindow")).length;
      await L.page.mouse.move(500, 28);
      await L.page.mouse.down();
      await L.page.mouse.up();
      assert.equal(await drags(), 1);
      await L.page.mouse.down({ button: "right" });
      await L.page.mouse.up({ button: "right" });
      assert.equal(await drags(), 1);
      for (const sel of ["#server", "#settingsBtn", "#menuBtn", "#minBtn"]) {
        const box = await L.page.locator(sel).boundingBox();
        await L.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await L.page.mouse.down();
        await L.page.mouse.up();
      }
      assert.equal(await drags(), 1);
      // the brand is free space too
      await L.page.mouse.move(60, 28);
      await L.page.mouse.down();
      await L.page.mouse.up();
      assert.equal(await drags(), 2);
      assert.equal((await L.calls("minimizeWindow")).length, 1);
      await L.page.click("#closeBtn");
      assert.equal((await L.calls("closeWindow")).length, 1);
    });
  });

  test("window buttons carry names and tooltips; the close button turns red under the mouse", async () => {
    await withPage({}, {}, async (L) => {
      const names = await L.page.evaluate(() => ["settingsBtn", "menuBtn", "minBtn", "closeBtn"].map((id) => {
        const b = document.getElementById(id);
        return [b.title, b.getAttribute("aria-label")];
      }));
      assert.deepEqual(names, [["Game settings", "Game settings"], ["More", "More"], ["Minimize", "Minimize"], ["Close", "Close"]]);
      await L.page.hover("#closeBtn");
      await L.page.waitForFunction(() => getComputedStyle(document.getElementById("closeBtn")).backgroundColor === "rgb(196, 43, 28)");
    });
  });

  test("the context menu is suppressed everywhere", async () => {
    for (const mode of ["launcher", "install"]) {
      await withPage({}, { mode }, async (L) => {
        const prevented = await L.page.evaluate(() => ["body", "#titlebar", "#folder", "#play", "#news"].map((sel) => {
          const e = document.querySelector(sel);
          const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
          e.dispatchEvent(ev);
          return ev.defaultPrevented;
        }));
        assert.deepEqual(prevented, [true, true, true, true, true]);
      });
    }
  });
});

describe("server chip", () => {
  const cases = [
    { name: "online", answer: { online: true, ms: 37 }, text: "Online 37 ms", cls: "chip online" },
    { name: "online in under a millisecond", answer: { online: true, ms: 0 }, text: "Online 0 ms", cls: "chip online" },
    { name: "offline", answer: { online: false }, text: "Offline", cls: "chip offline" },
    { name: "failed call", answer: { reject: "probe failed" }, text: "Server", cls: "chip" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPage({ serverStatus: c.answer }, {}, async (L) => {
        await L.settle();
        assert.equal(await L.text("#serverText"), c.text);
        assert.equal(await L.page.$eval("#server", (e) => e.className), c.cls);
      });
    });
  }

  test("probes every 30 seconds; a failed probe keeps what the chip showed", async () => {
    await withPage({ serverStatus: { online: true, ms: 12 } }, { clock: true }, async (L) => {
      await L.settle();
      assert.equal((await L.calls("serverStatus")).length, 1);
      assert.equal(await L.text("#serverText"), "Online 12 ms");
      await L.setAnswer("serverStatus", { reject: "timed out" });
      await L.page.clock.runFor(30000);
      assert.equal((await L.calls("serverStatus")).length, 2);
      assert.equal(await L.text("#serverText"), "Online 12 ms");
      await L.setAnswer("serverStatus", { online: false });
      await L.page.clock.runFor(30000);
      assert.equal((await L.calls("serverStatus")).length, 3);
      assert.equal(await L.text("#serverText"), "Offline");
    });
  });

  test("an answer like the last one leaves the chip untouched; a new one shows", async () => {
    await withPage({ serverStatus: { online: true, ms: 12 } }, { clock: true }, async (L) => {
      await L.settle();
      // every change of the chip repaints it (with the blur behind it) and
      // is read out again by a screen reader, since it is a live region
      await L.page.evaluate(() => {
        window.__chipChanges = 0;
        const seen = new MutationObserver((list) => { window.__chipChanges += list.length; });
        seen.observe(document.getElementById("serverText"), { subtree: true, childList: true, characterData: true });
        seen.observe(document.getElementById("server"), { attributes: true, attributeFilter: ["class"] });
      });
      const step = async (answer) => {
        await L.setAnswer("serverStatus", answer);
        await L.page.clock.runFor(30000);
        return L.page.evaluate(() => { const n = window.__chipChanges; window.__chipChanges = 0; return n; });
      };
      assert.equal(await step({ online: true, ms: 12 }), 0);
      assert.notEqual(await step({ online: true, ms: 14 }), 0);
      assert.equal(await L.text("#serverText"), "Online 14 ms");
      assert.notEqual(await step({ online: false }), 0);
      assert.equal(await step({ online: false, ms: 3 }), 0);
      assert.notEqual(await step({ online: true, ms: 14 }), 0);
      assert.equal(await L.text("#serverText"), "Online 14 ms");
      assert.equal(await L.page.$eval("#server", (e) => e.className), "chip online");
      assert.equal((await L.calls("serverStatus")).length, 6);
    });
  });
});

describe("state events", () => {
  // state -> what the dock shows (no progress event before)
  const table = [
    { state: "checking", icon: "busy", red: false, play: false, pause: true, update: false, repair: false, sweep: true, track: true, detail: true },
    { state: "updating", icon: "busy", red: false, play: false, pause: true, update: false, repair: false, sweep: false, track: true, detail: true },
    { state: "ready", icon: "ready", red: false, play: true, pause: false, update: false, repair: true, sweep: false, track: false, detail: false },
    { state: "offline", icon: "error", red: true, play: true, pause: false, update: true, repair: true, sweep: false, track: false, detail: true },
    { state: "error", icon: "error", red: true, play: false, pause: false, update: true, repair: true, sweep: false, track: false, detail: true },
    { state: "install", icon: "", red: false, play: false, pause: false, update: true, repair: true, sweep: false, track: false, detail: true },
  ];
  test("the state table", async () => {
    await withPage({}, {}, async (L) => {
      for (const row of table) {
        const message = "Message for " + row.state;
        await L.emit("state", { state: row.state, message, release: "", clientVersion: 0 });
        const d = await L.dock();
        const got = { state: row.state, icon: d.icon, red: d.red, play: d.play, pause: d.pause, update: d.update, repair: d.repair,
          sweep: d.sweep, track: d.track, detail: d.detail };
        assert.deepEqual(got, row);
        assert.equal(d.text, message);
      }
    });
  });

  test("error keeps the last progress texts, ready clears them, progress after ready shows them again", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "updating", message: "Downloading", release: "", clientVersion: 0 });
      await L.emit("progress", { Phase: "download", FilesDone: 1, FilesTotal: 4, BytesDone: 2e6, BytesTotal: 8e6, Speed: 1e6, ETASeconds: 6 });
      await L.emit("state", { state: "error", message: "A file failed", release: "", clientVersion: 0 });
      let d = await L.dock();
      assert.equal(d.left, "2.0 MB / 8.0 MB  \u00b7  1 / 4 files");
      assert.equal(d.right, "1.0 MB/s  \u00b7  6 s left");
      assert.equal(d.track, false);
      assert.equal(d.detail, true);
      await L.emit("state", { state: "ready", message: "Ready to play", release: "", clientVersion: 0 });
      d = await L.dock();
      assert.deepEqual([d.left, d.right, d.width, d.track, d.detail], ["", "", 100, false, false]);
      await L.emit("progress", { Phase: "check", FilesDone: 5, FilesTotal: 10 });
      d = await L.dock();
      assert.deepEqual([d.left, d.width, d.track, d.detail], ["5 / 10 files", 50, true, true]);
    });
  });

  test("the sweep shows only while checking before the first progress event, and again after a repair", async () => {
    await withPage({}, {}, async (L) => {
      const checking = { state: "checking", message: "Checking", release: "", clientVersion: 0 };
      await L.emit("state", checking);
      assert.equal((await L.dock()).sweep, true);
      await L.emit("progress", { Phase: "check", FilesDone: 1, FilesTotal: 2 });
      assert.equal((await L.dock()).sweep, false);
      await L.emit("state", { state: "ready", message: "Ready", release: "", clientVersion: 0 });
      await L.emit("state", checking);
      assert.equal((await L.dock()).sweep, false, "the known-progress marker stays set");
      await L.emit("state", { state: "ready", message: "Ready", release: "", clientVersion: 0 });
      await L.page.click("#menuBtn");
      await L.page.click("#repairItem");
      assert.equal((await L.calls("repairGame")).length, 1);
      await L.emit("state", checking);
      assert.equal((await L.dock()).sweep, true);
    });
  });
});

describe("progress events", () => {
  // Phase, files and bytes -> bar width and left detail (locale en-US)
  const figures = [
    { p: { Phase: "check", FilesDone: 0, FilesTotal: 0 }, width: 0.0, left: "0 / 0 files", right: "" },
    { p: { Phase: "check", FilesDone: 1, FilesTotal: 3 }, width: 33.3, left: "1 / 3 files", right: "" },
    { p: { Phase: "check", FilesDone: 12345, FilesTotal: 1234567 }, width: 1.0, left: "12,345 / 1,234,567 files", right: "" },
    { p: { Phase: "download", FilesDone: 10, FilesTotal: 40, BytesDone: 1.5e6, BytesTotal: 3e9, Speed: 0, ETASeconds: 0 },
      width: 12.5, left: "1.5 MB / 3.00 GB  \u00b7  10 / 40 files", right: "" },
    { p: { Phase: "download", FilesDone: 0, FilesTotal: 0, BytesDone: 0, BytesTotal: 0, Speed: 0, ETASeconds: 0 },
      width: 0.0, left: "0.0 MB / 0.0 MB  \u00b7  0 / 0 files", right: "" },
    { p: { Phase: "download", FilesDone: 3, FilesTotal: 3, BytesDone: 999999999, BytesTotal: 1e9, Speed: 0, ETASeconds: 0 },
      width: 100.0, left: "1000.0 MB / 1.00 GB  \u00b7  3 / 3 files", right: "" },
  ];
  test("bar widths and left details", async () => {
    await withPage({}, {}, async (L) => {
      for (const f of figures) {
        await L.emit("progress", f.p);
        const d = await L.dock();
        assert.deepEqual({ width: d.width, left: d.left, right: d.right }, { width: f.width, left: f.left, right: f.right },
          JSON.stringify(f.p));
      }
    });
  });

  // Speed and ETASeconds -> right detail
  const rights = [
    [0, 0, ""],
    [2.5e6, 0, "2.5 MB/s"],
    [0, 59.4, "59 s left"],
    [1.23e9, 59.6, "1.23 GB/s  \u00b7  1 min left"],
    [5e5, 3599, "0.5 MB/s  \u00b7  60 min left"],
    [5e5, 3600, "0.5 MB/s  \u00b7  1.0 h left"],
    [5e5, 9000, "0.5 MB/s  \u00b7  2.5 h left"],
    [5e5, -3, "0.5 MB/s"],
    [5e5, undefined, "0.5 MB/s"],
    [0, 0.4, "0 s left"],
  ];
  test("speed and remaining time", async () => {
    await withPage({}, {}, async (L) => {
      for (const [speed, eta, want] of rights) {
        const p = { Phase: "download", FilesDone: 1, FilesTotal: 2, BytesDone: 1, BytesTotal: 2, Speed: speed };
        if (eta !== undefined) p.ETASeconds = eta;
        await L.emit("progress", p);
        assert.equal((await L.dock()).right, want, "Speed " + speed + ", ETASeconds " + eta);
      }
    });
  });

  test("file counts are grouped as the user's locale does", async () => {
    for (const [locale, want] of [["de-DE", "1.234 / 56.789 files"], ["en-IN", "1,234 / 56,789 files"], ["fr-FR", "1\u202f234 / 56\u202f789 files"]]) {
      await withPage({}, { locale }, async (L) => {
        await L.emit("progress", { Phase: "check", FilesDone: 1234, FilesTotal: 56789 });
        assert.equal((await L.dock()).left, want, locale);
      });
    }
  });

  test("another phase only reveals the track", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "checking", message: "Checking", release: "", clientVersion: 0 });
      await L.emit("progress", { Phase: "check", FilesDone: 2, FilesTotal: 4 });
      await L.emit("state", { state: "error", message: "Stopped", release: "", clientVersion: 0 });
      assert.equal((await L.dock()).track, false);
      await L.emit("progress", { Phase: "verify", FilesDone: 4, FilesTotal: 4 });
      const d = await L.dock();
      assert.deepEqual([d.track, d.width, d.left], [true, 50, "2 / 4 files"]);
    });
  });
});

describe("cost and speed limit", () => {
  test("the first download report's cost stays in view until the speed is known", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "updating", message: "Downloading 12 files", release: "", clientVersion: 0 });
      const cost = "12 files to download (34.5 MB), 3 files to remove";
      await L.emit("progress", { Phase: "download", FilesDone: 0, FilesTotal: 12, BytesDone: 0, BytesTotal: 34.5e6,
        Speed: 0, ETASeconds: 0, Current: "", Detail: cost });
      assert.equal((await L.dock()).right, cost);
      await L.emit("progress", { Phase: "download", FilesDone: 1, FilesTotal: 12, BytesDone: 1e6, BytesTotal: 34.5e6,
        Speed: 0, ETASeconds: 0, Current: "" });
      assert.equal((await L.dock()).right, cost, "no speed yet");
      await L.emit("progress", { Phase: "download", FilesDone: 2, FilesTotal: 12, BytesDone: 2e6, BytesTotal: 34.5e6,
        Speed: 2.5e6, ETASeconds: 0, Current: "" });
      assert.equal((await L.dock()).right, "2.5 MB/s");
      // A later run starts without the earlier run's cost.
      await L.emit("state", { state: "checking", message: "Checking", release: "", clientVersion: 0 });
      await L.emit("state", { state: "updating", message: "Downloading 1 files", release: "", clientVersion: 0 });
      await L.emit("progress", { Phase: "download", FilesDone: 0, FilesTotal: 1, BytesDone: 0, BytesTotal: 5,
        Speed: 0, ETASeconds: 0, Current: "" });
      assert.equal((await L.dock()).right, "");
    });
  });

  test("the menu's speed item shows the kept limit and steps through the choices", async () => {
    await withPage({ getSpeedLimit: 5000000 }, {}, async (L) => {
      await L.page.click("#menuBtn");
      await L.page.waitForFunction(() => document.getElementById("speedText").textContent.includes("5.0"));
      assert.equal(await L.text("#speedText"), "Download speed: 5.0 MB/s");
      await L.page.click("#speedItem");
      await L.page.waitForFunction(() => document.getElementById("speedText").textContent.includes("10.0"));
      assert.deepEqual((await L.calls("setSpeedLimit")).map((c) => c.args), [[10000000]]);
      await L.page.click("#speedItem");  // the menu stays open
      await L.page.click("#speedItem");
      await L.page.waitForFunction(() => document.getElementById("speedText").textContent.endsWith("no limit"));
      assert.deepEqual((await L.calls("setSpeedLimit")).map((c) => c.args), [[10000000], [20000000], [0]]);
      // A limit that could not be kept is said so, and the text stays.
      await L.setAnswer("setSpeedLimit", "The speed limit was not kept: disk full");
      await L.page.click("#speedItem");
      await L.page.waitForFunction(() => document.getElementById("statusText").textContent.includes("disk full"));
      assert.equal(await L.text("#speedText"), "Download speed: no limit");
    });
  });
});

describe("version label", () => {
  test("hidden without a build number; v1.0.N with release and launcher lines", async () => {
    await withPage({}, {}, async (L) => {
      const label = () => L.page.$eval("#version", (e) => ({ shown: !e.hidden, text: e.textContent, title: e.title }));
      assert.equal((await label()).shown, false);
      await L.emit("state", { state: "checking", message: "Checking", release: "", clientVersion: 1240 });
      assert.deepEqual(await label(), { shown: true, text: "v1.0.1240", title: "Launcher 1.0.8" });
      await L.emit("state", { state: "ready", message: "Ready", release: "2025.05.12", clientVersion: 0 });
      assert.deepEqual(await label(), { shown: true, text: "v1.0.1240", title: "Release 2025.05.12\nLauncher 1.0.8" });
      await L.emit("state", { state: "ready", message: "Ready", release: "", clientVersion: 1241 });
      assert.deepEqual(await label(), { shown: true, text: "v1.0.1241", title: "Release 2025.05.12\nLauncher 1.0.8" });
    });
  });

  test("the build number from appInfo shows at once", async () => {
    const info = { mode: "launcher", title: "Quillfen", version: "1.0.8", clientVersion: 4294967295 };
    await withPage({ appInfo: info }, {}, async (L) => {
      assert.equal(await L.text("#version"), "v1.0.4294967295");
    });
  });
});

describe("PLAY and the links", () => {
  test("an error answer is shown as an error and PLAY stays as the state left it", async () => {
    await withPage({ play: "The game is not installed yet. Press Update." }, {}, async (L) => {
      await L.emit("state", { state: "offline", message: "Cannot reach the update server", release: "", clientVersion: 0 });
      await L.page.click("#play");
      await L.settle();
      const d = await L.dock();
      assert.deepEqual([d.text, d.icon, d.red, d.play], ["The game is not installed yet. Press Update.", "error", true, true]);
    });
  });

  test("an empty answer shows Starting the game and disables PLAY", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "ready", message: "Ready to play", release: "", clientVersion: 0 });
      await L.page.click("#play");
      await L.settle();
      const d = await L.dock();
      assert.deepEqual([d.text, d.icon, d.play], ["Starting the game", "busy", false]);
      assert.equal((await L.calls("play")).length, 1);
    });
  });

  test("a rejected call shows its text; a press while the call runs sends no second call", async () => {
    await withPage({ play: { hold: true } }, {}, async (L) => {
      await L.emit("state", { state: "ready", message: "Ready to play", release: "", clientVersion: 0 });
      await L.page.click("#play");
      await L.page.click("#play");
      assert.equal((await L.calls("play")).length, 1);
      await L.release("play", { reject: "function arguments mismatch" });
      await L.settle();
      assert.equal((await L.dock()).text, "function arguments mismatch");
      assert.equal((await L.dock()).play, true);
    });
  });

  test("Pause calls cancelUpdate, Update calls updateGame", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "updating", message: "Downloading", release: "", clientVersion: 0 });
      await L.page.click("#pauseLink");
      await L.emit("state", { state: "error", message: "Stopped", release: "", clientVersion: 0 });
      await L.page.click("#updateLink");
      assert.deepEqual((await L.names()).filter((n) => n === "cancelUpdate" || n === "updateGame"), ["cancelUpdate", "updateGame"]);
    });
  });

  test("keyboard: Tab reaches the title bar, the news and the dock in order, Enter presses PLAY", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "offline", message: "Offline", release: "", clientVersion: 0 });
      const order = [];
      for (let i = 0; i < 6; i++) {
        await L.page.keyboard.press("Tab");
        order.push(await L.page.evaluate(() => document.activeElement.id || document.activeElement.className));
      }
      assert.deepEqual(order, ["settingsBtn", "menuBtn", "minBtn", "closeBtn", "updateLink", "play"]);
      const ring = await L.page.$eval("#play", (e) => [getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineColor]);
      assert.deepEqual(ring, ["solid", "rgb(255, 230, 167)"]);
      await L.page.keyboard.press("Enter");
      assert.equal((await L.calls("play")).length, 1);
    });
  });

  test("the status line is a live region", async () => {
    await withPage({}, {}, async (L) => {
      const live = await L.page.$eval("#status", (e) => [e.getAttribute("role"), e.getAttribute("aria-live")]);
      assert.deepEqual(live, ["status", "polite"]);
    });
  });
});

describe("background", () => {
  test("a picture is shown at start, the next one after 13 seconds, cross-fading", async () => {
    await withPage({}, { clock: true }, async (L) => {
      const front = () => L.page.evaluate(() => {
        const f = document.querySelector(".slide.front");
        return f ? f.getAttribute("data-slide") : null;
      });
      await L.page.waitForFunction(() => document.querySelector(".slide.front"));
      const first = await front();
      assert.match(first, /^art\/s(0[1-9]|1[01])\.jpg$/);
      await L.page.clock.runFor(13000);
      await L.page.waitForFunction((f) => {
        const e = document.querySelector(".slide.front");
        return e && e.getAttribute("data-slide") !== f;
      }, first);
      const n = Number(first.slice(5, 7));
      assert.equal(await front(), "art/s" + String(n % 11 + 1).padStart(2, "0") + ".jpg");
      assert.equal(await L.page.$$eval(".slide.front", (e) => e.length), 1);
    });
  });

  test("particles draw on a surface at the device pixel ratio, capped at 2", async () => {
    for (const [scale, want] of [[1, [1120, 680]], [1.5, [1680, 1020]], [3, [2240, 1360]]]) {
      await withPage({}, { deviceScaleFactor: scale }, async (L) => {
        const size = await L.page.$eval("#fx", (c) => [c.width, c.height]);
        assert.deepEqual(size, want, "scale " + scale);
      });
    }
  });

  // Counts the particle surface's frames (each starts with a clearRect) in
  // window.__draws; returns a function that reads the count.
  const countDraws = async (L) => {
    await L.page.evaluate(() => {
      window.__draws = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...a) { window.__draws++; return clear.apply(this, a); };
    });
    return () => L.page.evaluate(() => window.__draws);
  };

  // What moves: the rays, the mist bands and the picture's drift, read off
  // twice, 400 ms apart.
  const scenery = (L) => L.page.evaluate(() => ["rays", "mist1", "mist2"].map((id) => getComputedStyle(document.getElementById(id)).transform)
    .concat([document.querySelector(".slide.front") ? getComputedStyle(document.querySelector(".slide.front")).transform : "?"]));

  test("without reduced motion the rays, the mist and the picture move", async () => {
    await withPage({}, {}, async (L) => {
      await L.page.waitForFunction(() => document.querySelector(".slide.front"));
      const a = await scenery(L);
      // each of them changes within a few seconds (near the turn of a sway
      // the change per frame is tiny)
      await L.page.waitForFunction((first) => {
        const now = ["rays", "mist1", "mist2"].map((id) => getComputedStyle(document.getElementById(id)).transform)
          .concat([getComputedStyle(document.querySelector(".slide.front")).transform]);
        return now.every((v, i) => v !== first[i]);
      }, a, { timeout: 5000 });
    });
  });

  test("with reduced motion no particle surface is drawn and the rays, the mist and the picture stand still", async () => {
    await withPage({}, { reducedMotion: true }, async (L) => {
      const canvas = await L.page.$eval("#fx", (c) => [c.hidden, c.width, c.height]);
      assert.deepEqual(canvas, [true, 0, 0]);
      await L.page.waitForFunction(() => document.querySelector(".slide.front"));
      const a = await scenery(L);
      await L.page.waitForTimeout(400);
      assert.deepEqual(await scenery(L), a);
      assert.equal(a[3], "none", "the picture is not at its natural size");
      assert.equal(await L.page.$eval(".chip .glow", (g) => getComputedStyle(g).display), "none");
    });
  });

  test("with reduced motion the picture changes every fifth turn, in a cross-fade of four steps", async () => {
    await withPage({}, { reducedMotion: true, clock: true }, async (L) => {
      const front = () => L.page.$eval(".slide.front", (e) => e.getAttribute("data-slide"));
      await L.page.waitForFunction(() => document.querySelector(".slide.front"));
      const first = await front();
      await L.page.clock.runFor(3000);  // the first fade is over
      await L.page.evaluate(() => {
        window.__opacities = new Set();
        new MutationObserver(() => {
          for (const s of document.querySelectorAll(".slide")) window.__opacities.add(s.style.opacity);
        }).observe(document.getElementById("pics"), { subtree: true, attributes: true, attributeFilter: ["style"] });
      });
      for (let turn = 1; turn <= 4; turn++) {
        await L.page.clock.runFor(13000);
        assert.equal(await front(), first, "turn " + turn);
      }
      await L.page.clock.runFor(13000);
      await L.page.waitForFunction((f) => document.querySelector(".slide.front").getAttribute("data-slide") !== f, first);
      const n = Number(first.slice(5, 7));
      assert.equal(await front(), "art/s" + String(n % 11 + 1).padStart(2, "0") + ".jpg");
      await L.page.clock.runFor(3000);
      const seen = await L.page.evaluate(() => [...window.__opacities].map(Number).sort((a, b) => a - b));
      assert.equal(seen[0], 0);
      assert.equal(seen[seen.length - 1], 1);
      // both layers together: the same few values, from 0 to 1
      assert.ok(seen.length >= 3 && seen.length <= 6, "opacities " + seen.join(" "));
      assert.equal(await L.page.$eval(".slide.front", (e) => e.style.opacity), "1");
    });
  });

  test("drawing pauses while the page is hidden and resumes when shown", async () => {
    await withPage({}, {}, async (L) => {
      const draws = await countDraws(L);
      await L.page.waitForFunction(() => window.__draws > 2);
      await L.page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      const at = await draws();
      await L.page.waitForTimeout(400);
      assert.ok((await draws()) <= at + 1, "drawing went on while hidden");
      await L.page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await L.page.waitForFunction((n) => window.__draws > n + 2, at);
    });
  });

  test("nothing moves while the window is not the active one, and all goes on when it is again", async () => {
    await withPage({}, {}, async (L) => {
      const draws = await countDraws(L);
      await L.page.waitForFunction(() => window.__draws > 2 && document.querySelector(".slide.front"));
      await L.page.evaluate(() => window.dispatchEvent(new Event("blur")));
      const at = await draws();
      const still = await scenery(L);
      await L.page.waitForTimeout(600);
      assert.ok((await draws()) <= at + 1, "the particles went on in a window that is not active");
      assert.deepEqual(await scenery(L), still, "the rays, the mist or the picture moved in a window that is not active");
      // nor does the slideshow move on (a turn is every 13 s)
      const picture = await L.page.$eval(".slide.front", (e) => e.getAttribute("data-slide"));
      await L.page.waitForTimeout(13600);
      assert.equal(await L.page.$eval(".slide.front", (e) => e.getAttribute("data-slide")), picture,
        "the slideshow moved on in a window that is not active");
      await L.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await L.page.waitForFunction((n) => window.__draws > n + 2, at);
      await L.page.waitForFunction((first) => {
        const now = ["rays", "mist1", "mist2"].map((id) => getComputedStyle(document.getElementById(id)).transform);
        return now.some((v, i) => v !== first[i]);
      }, still, { timeout: 5000 });
    });
  });
});

describe("keyboard and screen readers", () => {
  // Walks the page with Tab until focus comes back round, and reads off, for
  // each control reached, its accessible name (aria-label, aria-labelledby,
  // its label, its own text, its tooltip) and whether a focus ring shows.
  async function walk(L, steps = 40) {
    const seen = [];
    for (let i = 0; i < steps; i++) {
      await L.page.keyboard.press("Tab");
      const c = await L.page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const byId = (ids) => ids.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || "").join(" ");
        const label = e.labels && e.labels.length ? e.labels[0].textContent : "";
        const name = (e.getAttribute("aria-label") || (e.getAttribute("aria-labelledby") ? byId(e.getAttribute("aria-labelledby")) : "") ||
          label || e.textContent || e.title || "").replace(/\s+/g, " ").trim();
        const s = getComputedStyle(e);
        return { id: e.id || e.className, name, ring: s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0 };
      });
      if (!c) continue;
      if (seen.length && c.id === seen[0].id && c.name === seen[0].name) break;
      seen.push(c);
    }
    return seen;
  }
  const FEED = { base: "http://127.0.0.1:8080/launcher/news.json", items: [
    { title: "Lanterns", date: "12 May", tag: "Event", text: "Float a lantern.", body: "<p>See <a href=\"rules.html\">the rules</a>.</p>", image: "", link: "https://example.com/a" },
    { title: "Maintenance", date: "10 May", tag: "Maintenance", text: "06:00", body: "", image: "", link: "" },
    { title: "Patch notes", date: "2 May", tag: "Update", text: "Sailing.", body: "", image: "", link: "" }] };

  test("every control Tab reaches has a name and a focus ring, in every view", async () => {
    const views = [
      ["launcher view with news", "launcher", async (L) => {
        await L.emit("news", FEED);
        await L.emit("state", { state: "offline", message: "Cannot reach the update server", release: "", clientVersion: 7 });
      }, ["settingsBtn", "menuBtn", "minBtn", "closeBtn", "tab", "card", "row", "updateLink", "play"]],
      ["article", "launcher", async (L) => {
        await L.emit("news", FEED);
        await L.page.click(".card");
      }, ["back", "", "btn gold"]],
      ["installer", "install", async () => {}, ["folder", "browseBtn", "desktop", "installBtn"]],
      ["settings dialog", "launcher", async (L) => {
        await L.setAnswer("getOptions", { options: [
          { key: "ESOP_Res", label: "Resolution", group: "Display", choices: ["1024 x 768", "1920 x 1080"], default: 0 },
          { key: "ESOP_Win", label: "Window mode", group: "Display", default: 1 },
          { key: "ESOP_Music", label: "Music", group: "Sound", default: 1 }], values: { ESOP_Win: 0 }, gameRunning: false });
        await L.page.click("#settingsBtn");
        await L.page.waitForSelector("#settingsShade:not([hidden])");
      }, ["opt-ESOP_Res", "opt-ESOP_Win", "opt-ESOP_Music", "settingsCancel", "settingsSave", "settingsX"]],
    ];
    for (const [what, mode, prepare, expected] of views) {
      await withPage({}, { mode }, async (L) => {
        await prepare(L);
        const seen = await walk(L);
        const ids = seen.map((c) => c.id);
        for (const want of expected) {
          assert.ok(ids.some((id) => id === want || id.split(" ").includes(want) || (want === "" && id === "")), what + ": Tab never reaches " + want + " in " + ids.join(", "));
        }
        for (const c of seen) {
          assert.notEqual(c.name, "", what + ": " + c.id + " has no accessible name");
          assert.ok(c.ring, what + ": " + c.id + " (" + c.name + ") shows no focus ring");
        }
      });
    }
  });

  test("Enter and Space press the buttons the keyboard reaches", async () => {
    for (const key of ["Enter", "Space"]) {
      await withPage({}, {}, async (L) => {
        await L.emit("news", FEED);
        await L.emit("state", { state: "offline", message: "Offline", release: "", clientVersion: 0 });
        await L.page.focus("#updateLink");
        await L.page.keyboard.press(key);
        await L.page.focus(".row");
        await L.page.keyboard.press(key);
        await L.page.waitForSelector("#article:not([hidden])");
        await L.page.focus("#play");
        await L.page.keyboard.press(key);
        await L.settle();
        assert.deepEqual((await L.names()).filter((n) => ["updateGame", "play"].includes(n)), ["updateGame", "play"], key);
      });
    }
  });
});
