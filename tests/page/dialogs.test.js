// The installer dialog, the game settings dialog and the menu.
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

// The launcher's options table, as getOptions sends it.
function choice(key, label, group, choices, def) { return { key, label, group, choices, default: def }; }
function onoff(key, label, group, def) { return { key, label, group, default: def }; }
const OPTIONS = [
  choice("ESOP_Res", "Resolution", "Display", ["1024 x 768", "Screen size (auto)", "1366 x 768", "1600 x 900", "1920 x 1080", "2560 x 1440"], 0),
  choice("ESOP_HZ", "Refresh rate", "Display", ["Default", "60 Hz", "75 Hz", "85 Hz", "100 Hz"], 0),
  onoff("ESOP_Win", "Window mode", "Display", 1),
  choice("ESOP_TrnView", "Terrain view distance", "Graphics", ["Near", "Fairly near", "Medium", "Fairly far", "Far"], 2),
  choice("ESOP_RoleView", "Character view distance", "Graphics", ["Near", "Fairly near", "Medium", "Far"], 2),
  choice("ESOP_Effect", "Effects", "Graphics", ["Low", "Fairly low", "Medium", "High"], 2),
  onoff("ESOP_Shadow", "Dynamic shadows", "Graphics", 1),
  onoff("ESOP_AniTree", "Moving plants", "Graphics", 1),
  onoff("ESOP_Music", "Music", "Sound", 1),
  onoff("ESOP_Sound", "Sound effects", "Sound", 1),
  { key: "ESOP_MusicVol", label: "Music volume", group: "Sound", hidden: true, default: 128 },
  { key: "ESOP_SoundVol", label: "Sound volume", group: "Sound", hidden: true, default: 128 },
  onoff("ESOP_Weather", "Weather effects", "Graphics", 0),
  onoff("ESOP_Blur", "Soft light (glow)", "Graphics", 0),
  onoff("ESOP_Keyboard", "Move with the keyboard", "Controls", 0),
  onoff("ESOP_LockCamera", "Lock the camera", "Controls", 0),
  choice("ESOP_Reflect", "Water surface", "Graphics", ["Low", "Medium", "High"], 1),
  choice("ESOP_TrnLevel", "Terrain detail", "Graphics", ["Low", "High"], 1),
  onoff("ESOP_TrnSpecular", "Terrain highlights", "Graphics", 0),
];
function defaults() {
  const v = {};
  for (const o of OPTIONS) v[o.key] = o.default;
  return v;
}
function answer(values, gameRunning = false, options = OPTIONS) {
  return { options, values: Object.assign(defaults(), values), gameRunning };
}

// What the open dialog shows: columns of groups with their rows.
function layout(L) {
  return L.page.evaluate(() => {
    const col = (id) => Array.from(document.getElementById(id).querySelectorAll(".group")).map((g) => ({
      group: g.querySelector("h3").textContent,
      rows: Array.from(g.querySelectorAll(".opt")).map((r) => {
        const c = r.querySelector("select, input");
        return [r.querySelector("label").textContent, c.id, c.tagName === "SELECT" ? "list:" + c.selectedOptions[0].textContent : (c.checked ? "on" : "off")];
      }),
    }));
    return { left: col("colLeft"), right: col("colRight") };
  });
}

async function openSettings(L) {
  await L.page.click("#settingsBtn");
  await L.settle();
}

describe("installer", () => {
  test("shows the default folder, the free-space line and the switch on", async () => {
    await withPage({}, { mode: "install" }, async (L) => {
      const s = await L.page.evaluate(() => ({
        folder: document.getElementById("folder").value,
        free: document.getElementById("freeLine").textContent,
        desktop: document.getElementById("desktop").checked,
        button: document.getElementById("installBtn").textContent,
        selectable: getComputedStyle(document.getElementById("folder")).userSelect,
        spell: document.getElementById("folder").spellcheck,
      }));
      assert.deepEqual(s, { folder: "/home/player/Games/Tarnwick", free: "12.5 GB needed  \u00b7  431.3 GB free", desktop: true,
        button: "INSTALL", selectable: "text", spell: false });
    });
  });

  test("INSTALL sends the field and the switch once, shows INSTALLING, and an error brings the button back", async () => {
    await withPage({ install: { hold: true } }, { mode: "install" }, async (L) => {
      await L.page.fill("#folder", "/mnt/games/Tarnwick");
      await L.page.click(".switch-row");
      await L.page.click("#installBtn");
      await L.page.click("#installBtn", { force: true });
      await L.page.evaluate(() => document.getElementById("installBtn").click());
      assert.deepEqual((await L.calls("install")).map((c) => c.args), [["/mnt/games/Tarnwick", false]]);
      assert.deepEqual(await L.page.$eval("#installBtn", (b) => [b.textContent, b.disabled]), ["INSTALLING", true]);
      await L.release("install", "The folder cannot be written: permission denied");
      await L.settle();
      assert.deepEqual(await L.page.$eval("#installBtn", (b) => [b.textContent, b.disabled]), ["INSTALL", false]);
      assert.equal(await L.text("#installError"), "The folder cannot be written: permission denied");
      // a second try clears the error line at once and succeeds: nothing more changes
      await L.setAnswer("install", "");
      await L.page.click("#installBtn");
      assert.equal(await L.text("#installError"), "");
      await L.settle();
      assert.deepEqual(await L.page.$eval("#installBtn", (b) => [b.textContent, b.disabled]), ["INSTALLING", true]);
      assert.equal((await L.calls("install")).length, 2);
    });
  });

  test("a rejected install call is shown like an error answer", async () => {
    await withPage({ install: { reject: "function arguments mismatch" } }, { mode: "install" }, async (L) => {
      await L.page.click("#installBtn");
      await L.settle();
      assert.equal(await L.text("#installError"), "function arguments mismatch");
      assert.equal(await L.page.$eval("#installBtn", (b) => b.disabled), false);
    });
  });

  test("Browse replaces the folder with the answer, keeps it when cancelled, and never changes the free-space line", async () => {
    await withPage({ browse: "D:\\Games\\Tarnwick" }, { mode: "install" }, async (L) => {
      await L.page.fill("#folder", "C:\\Start");
      await L.page.click("#browseBtn");
      await L.settle();
      assert.deepEqual((await L.calls("browse")).map((c) => c.args), [["C:\\Start"]]);
      assert.equal(await L.page.inputValue("#folder"), "D:\\Games\\Tarnwick");
      await L.setAnswer("browse", "");
      await L.page.click("#browseBtn");
      await L.settle();
      assert.equal(await L.page.inputValue("#folder"), "D:\\Games\\Tarnwick");
      assert.equal(await L.text("#freeLine"), "12.5 GB needed  \u00b7  431.3 GB free");
      await L.setAnswer("browse", { reject: "Choosing a folder is not available" });
      await L.page.click("#browseBtn");
      await L.settle();
      assert.equal(await L.text("#installError"), "Choosing a folder is not available");
      assert.equal(await L.page.inputValue("#folder"), "D:\\Games\\Tarnwick");
    });
  });

  test("the keyboard reaches every control; Space and Enter toggle the switch; Escape does nothing", async () => {
    await withPage({}, { mode: "install" }, async (L) => {
      const order = [];
      for (let i = 0; i < 6; i++) {
        await L.page.keyboard.press("Tab");
        order.push(await L.page.evaluate(() => document.activeElement.id));
      }
      assert.deepEqual(order, ["minBtn", "closeBtn", "folder", "browseBtn", "desktop", "installBtn"]);
      await L.page.focus("#desktop");
      await L.page.keyboard.press("Space");
      assert.equal(await L.page.$eval("#desktop", (e) => e.checked), false);
      await L.page.keyboard.press("Enter");
      assert.equal(await L.page.$eval("#desktop", (e) => e.checked), true);
      await L.page.keyboard.press("Escape");
      assert.equal(await L.page.isVisible("#installer"), true);
      await L.page.focus("#installBtn");
      await L.page.keyboard.press("Enter");
      assert.equal((await L.calls("install")).length, 1);
    });
  });
});

describe("settings dialog", () => {
  test("two columns: the largest group on the right, the others in order on the left, hidden options left out", async () => {
    await withPage({ getOptions: answer({ ESOP_Res: 7, ESOP_Shadow: 2, ESOP_Music: 0, ESOP_TrnView: 4 }) }, {}, async (L) => {
      await openSettings(L);
      const got = await layout(L);
      assert.deepEqual(got.right.map((g) => g.group), ["Graphics"]);
      assert.deepEqual(got.left.map((g) => g.group), ["Display", "Sound", "Controls"]);
      assert.equal(got.right[0].rows.length, 10);
      assert.deepEqual(got.left[0].rows, [
        ["Resolution", "opt-ESOP_Res", "list:1024 x 768"],
        ["Refresh rate", "opt-ESOP_HZ", "list:Default"],
        ["Window mode", "opt-ESOP_Win", "on"],
      ]);
      assert.deepEqual(got.left[1].rows, [["Music", "opt-ESOP_Music", "off"], ["Sound effects", "opt-ESOP_Sound", "on"]]);
      assert.deepEqual(got.right[0].rows.slice(0, 4), [
        ["Terrain view distance", "opt-ESOP_TrnView", "list:Far"],
        ["Character view distance", "opt-ESOP_RoleView", "list:Medium"],
        ["Effects", "opt-ESOP_Effect", "list:Medium"],
        ["Dynamic shadows", "opt-ESOP_Shadow", "on"],
      ]);
      assert.equal(await L.page.$("#opt-ESOP_MusicVol"), null);
      assert.equal(await L.page.$("#opt-ESOP_SoundVol"), null);
      assert.equal(await L.page.isVisible("#runningWarn"), false);
      const widths = await L.page.evaluate(() => [document.getElementById("settings").getBoundingClientRect().width,
        document.getElementById("opt-ESOP_Res").getBoundingClientRect().width,
        document.getElementById("opt-ESOP_Win").getBoundingClientRect().width,
        document.getElementById("opt-ESOP_Win").getBoundingClientRect().height]);
      assert.deepEqual(widths, [800, 160, 40, 22]);
    });
  });

  // Layouts for other option lists: groups by first appearance, the
  // largest visible group (first on a tie) alone on the right.
  const layouts = [
    { name: "a tie goes to the first group",
      options: [onoff("a", "A", "One", 0), onoff("b", "B", "Two", 0), onoff("c", "C", "One", 0), onoff("d", "D", "Two", 0)],
      left: ["Two"], right: ["One"] },
    { name: "hidden options count for the order but not the size",
      options: [{ key: "h1", label: "H1", group: "Hidden first", hidden: true, default: 0 }, { key: "h2", label: "H2", group: "Big", hidden: true, default: 0 },
        onoff("x", "X", "Small", 0), { key: "h3", label: "H3", group: "Big", hidden: true, default: 0 }, onoff("y", "Y", "Big", 0), onoff("z", "Z", "Small", 0)],
      left: ["Big"], right: ["Small"] },
    { name: "a single group stands alone on the right",
      options: [onoff("a", "A", "Only", 0)], left: [], right: ["Only"] },
  ];
  for (const c of layouts) {
    test("layout: " + c.name, async () => {
      await withPage({ getOptions: { options: c.options, values: {}, gameRunning: false } }, {}, async (L) => {
        await openSettings(L);
        const got = await layout(L);
        assert.deepEqual({ left: got.left.map((g) => g.group), right: got.right.map((g) => g.group) }, { left: c.left, right: c.right });
      });
    });
  }

  test("window mode dims resolution and refresh rate with a tooltip, and turning it off frees them at once", async () => {
    await withPage({ getOptions: answer({ ESOP_Win: 1 }) }, {}, async (L) => {
      await openSettings(L);
      const lists = () => L.page.evaluate(() => ["opt-ESOP_Res", "opt-ESOP_HZ", "opt-ESOP_Effect"].map((id) => {
        const s = document.getElementById(id);
        return [s.disabled, s.title];
      }));
      assert.deepEqual(await lists(), [[true, "Full screen only"], [true, "Full screen only"], [false, ""]]);
      await L.page.click("#opt-ESOP_Win");
      assert.deepEqual(await lists(), [[false, ""], [false, ""], [false, ""]]);
      assert.equal((await L.calls("saveOptions")).length, 0);
      await L.page.click("#opt-ESOP_Win");
      assert.deepEqual(await lists(), [[true, "Full screen only"], [true, "Full screen only"], [false, ""]]);
    });
  });

  test("Save sends every visible option as an integer (disabled lists included), never the hidden ones", async () => {
    await withPage({ getOptions: answer({ ESOP_Res: 7, ESOP_Shadow: 2, ESOP_MusicVol: 300 }) }, {}, async (L) => {
      await openSettings(L);
      await L.page.selectOption("#opt-ESOP_TrnLevel", "0");
      await L.page.click("#opt-ESOP_Blur");
      await L.page.click("#settingsSave");
      await L.settle();
      const sent = (await L.calls("saveOptions"))[0].args;
      assert.equal(sent.length, 1);
      const want = Object.assign(defaults(), { ESOP_Res: 0, ESOP_Shadow: 1, ESOP_TrnLevel: 0, ESOP_Blur: 1 });
      delete want.ESOP_MusicVol;
      delete want.ESOP_SoundVol;
      assert.deepEqual(sent[0], want);
      assert.equal(await L.page.isVisible("#settingsShade"), false);
      const d = await L.dock();
      assert.deepEqual([d.text, d.icon], ["Settings saved", "ready"]);
      // until the next state event
      await L.emit("state", { state: "ready", message: "Ready to play", release: "", clientVersion: 0 });
      assert.equal((await L.dock()).text, "Ready to play");
    });
  });

  test("a save error stays in the dialog; the running-game warning does not stop saving", async () => {
    await withPage({ getOptions: answer({}, true), saveOptions: "The settings were not saved: Resolution: 6 is not one of the choices" }, {}, async (L) => {
      await openSettings(L);
      assert.equal(await L.page.isVisible("#runningWarn"), true);
      assert.equal(await L.text("#runningWarn"), "The game is running: close it first, or it may overwrite these settings when it exits.");
      await L.page.click("#settingsSave");
      await L.settle();
      assert.equal(await L.text("#settingsError"), "The settings were not saved: Resolution: 6 is not one of the choices");
      assert.equal(await L.page.isVisible("#settingsShade"), true);
      await L.setAnswer("saveOptions", "");
      await L.page.click("#settingsSave");
      await L.settle();
      assert.equal(await L.page.isVisible("#settingsShade"), false);
      assert.equal((await L.calls("saveOptions")).length, 2);
    });
  });

  test("getOptions failing shows the error status and leaves the dialog closed", async () => {
    await withPage({ getOptions: { reject: "open ClientOpt.txt: permission denied" } }, {}, async (L) => {
      await openSettings(L);
      const d = await L.dock();
      assert.deepEqual([d.text, d.icon, d.red], ["The game settings cannot be read: open ClientOpt.txt: permission denied", "error", true]);
      assert.equal(await L.page.isVisible("#settingsShade"), false);
      // and the rest goes on working
      await L.page.click("#menuBtn");
      await L.page.click("#folderItem");
      assert.equal((await L.calls("openFolder")).length, 1);
    });
  });

  test("Cancel, the X, the shade and Escape close without saving; each opening starts afresh", async () => {
    await withPage({ getOptions: answer({ ESOP_Music: 1 }) }, {}, async (L) => {
      const ways = [
        () => L.page.click("#settingsCancel"),
        () => L.page.click("#settingsX"),
        () => L.page.mouse.click(60, 400),
        () => L.page.keyboard.press("Escape"),
      ];
      for (const close of ways) {
        await openSettings(L);
        assert.equal(await L.page.$eval("#opt-ESOP_Music", (e) => e.checked), true, "a change survived a closing");
        await L.page.click("#opt-ESOP_Music");
        await close();
        assert.equal(await L.page.isVisible("#settingsShade"), false);
      }
      // a click inside the dialog does not close it
      await openSettings(L);
      await L.page.click("#settingsTitle");
      assert.equal(await L.page.isVisible("#settingsShade"), true);
      assert.equal((await L.calls("saveOptions")).length, 0);
      assert.equal((await L.calls("getOptions")).length, 5);
    });
  });

  test("the dialog stays below the title bar, scrolls when short, and keeps Tab inside", async () => {
    const many = [];
    for (let i = 0; i < 40; i++) many.push(onoff("k" + i, "Option " + i, i < 20 ? "First" : "Second", 0));
    await withPage({ getOptions: { options: many, values: {}, gameRunning: false } }, {}, async (L) => {
      await openSettings(L);
      const box = await L.page.locator("#settings").boundingBox();
      assert.ok(box.y >= 56 + 14 - 1, "over the title bar: " + box.y);
      assert.ok(box.height <= 680 - 56 - 28 + 0.5, "too high: " + box.height);
      assert.ok(await L.page.$eval(".dlg-body", (b) => b.scrollHeight > b.clientHeight));
      for (let i = 0; i < 60; i++) await L.page.keyboard.press("Tab");
      assert.equal(await L.page.evaluate(() => document.getElementById("settings").contains(document.activeElement)), true);
      await L.page.keyboard.press("Escape");
      assert.equal(await L.page.evaluate(() => document.activeElement.id), "settingsBtn");
    });
  });
});

describe("menu", () => {
  test("toggles, closes on a click outside and on Escape, and carries its entries", async () => {
    await withPage({}, {}, async (L) => {
      const open = () => L.page.$eval("#menu", (m) => m.classList.contains("open"));
      await L.page.click("#menuBtn");
      assert.equal(await open(), true);
      assert.equal(await L.page.getAttribute("#menuBtn", "aria-expanded"), "true");
      const entries = await L.page.$$eval("#menu .mi", (b) => b.map((x) => x.textContent));
      assert.deepEqual(entries, ["Check and repair game files", "Open the game folder", "Uninstall"]);
      await L.page.waitForTimeout(300);
      const box = await L.page.locator("#menu").boundingBox();
      assert.equal(Math.round(1120 - (box.x + box.width)), 112);
      assert.ok(box.width >= 250);
      await L.page.click("#menuBtn");
      assert.equal(await open(), false);
      await L.page.click("#menuBtn");
      await L.page.mouse.click(300, 400);
      assert.equal(await open(), false);
      await L.page.click("#menuBtn");
      await L.page.keyboard.press("Escape");
      assert.equal(await open(), false);
      assert.equal(await L.page.evaluate(() => document.activeElement.id), "menuBtn");
      assert.equal((await L.calls("dragWindow")).length, 0);
    });
  });

  test("repair is disabled while busy; the entries call their functions and close the menu", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "updating", message: "Downloading", release: "", clientVersion: 0 });
      await L.page.click("#menuBtn");
      assert.equal(await L.page.$eval("#repairItem", (b) => b.disabled), true);
      await L.page.click("#repairItem", { force: true });
      assert.equal((await L.calls("repairGame")).length, 0);
      await L.page.keyboard.press("Escape");
      await L.emit("state", { state: "ready", message: "Ready", release: "", clientVersion: 0 });
      for (const [item, fn] of [["#repairItem", "repairGame"], ["#folderItem", "openFolder"], ["#uninstallItem", "uninstall"]]) {
        await L.page.click("#menuBtn");
        await L.page.click(item);
        assert.equal((await L.calls(fn)).length, 1, fn);
        assert.equal(await L.page.$eval("#menu", (m) => m.classList.contains("open")), false);
      }
    });
  });

  test("the keyboard opens it, moves through the entries with the arrows and presses with Enter", async () => {
    await withPage({}, {}, async (L) => {
      await L.emit("state", { state: "ready", message: "Ready", release: "", clientVersion: 0 });
      await L.page.focus("#menuBtn");
      await L.page.keyboard.press("Enter");
      assert.equal(await L.page.evaluate(() => document.activeElement.id), "repairItem");
      await L.page.keyboard.press("ArrowDown");
      assert.equal(await L.page.evaluate(() => document.activeElement.id), "folderItem");
      await L.page.keyboard.press("ArrowUp");
      await L.page.keyboard.press("ArrowUp");
      assert.equal(await L.page.evaluate(() => document.activeElement.id), "uninstallItem");
      await L.page.keyboard.press("ArrowDown");
      await L.page.keyboard.press("ArrowDown");
      await L.page.keyboard.press("Enter");
      assert.equal((await L.calls("openFolder")).length, 1);
    });
  });
});
