// The news panel: tabs, featured card, rows, the article view, and the
// filter that rebuilds article bodies from an allow list.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { setup } = require("./harness");

let h;
before(async () => { h = await setup(); });
after(async () => { await h.close(); });

async function withPage(fn, options = {}) {
  const L = await h.open({}, options);
  try {
    await fn(L);
    // pictures that do not exist, and the page's own policy refusing a
    // body's <base> element, are expected reports
    const unexpected = L.errors.filter((e) => !/Failed to load resource/.test(e) && !/directive: "base-uri 'none'"/.test(e));
    assert.deepEqual(unexpected, [], "the page reported errors");
  } finally {
    await L.close();
  }
}

function item(over) {
  return Object.assign({ title: "", date: "", tag: "", text: "", body: "", image: "", link: "" }, over);
}

function listView(L) {
  return L.page.evaluate(() => {
    const list = document.getElementById("newsList");
    return {
      tabs: document.getElementById("tabs").hidden ? [] :
        Array.from(document.querySelectorAll("#tabs .tab")).map((t) => (t.getAttribute("aria-selected") === "true" ? "*" : "") + t.textContent),
      featured: Array.from(list.querySelectorAll(".card .title")).map((t) => t.textContent),
      more: !!list.querySelector(".more"),
      rows: Array.from(list.querySelectorAll(".row .title")).map((t) => t.textContent),
      empty: list.querySelector(".empty") ? list.textContent : null,
      listShown: !list.hidden,
      articleShown: !document.getElementById("article").hidden,
    };
  });
}

describe("list", () => {
  test("tabs appear only with two different tags; a tab filters; a feed without the tag falls back to All", async () => {
    await withPage(async (L) => {
      const base = "http://127.0.0.1:8080/launcher/news.json";
      await L.emit("news", { base, items: [item({ title: "A", tag: "Event" }), item({ title: "B", tag: "Event" }), item({ title: "C" })] });
      assert.deepEqual((await listView(L)).tabs, []);
      await L.emit("news", { base, items: [item({ title: "A", tag: "Event" }), item({ title: "B", tag: "Notice" }), item({ title: "C", tag: "Event" }), item({ title: "D", tag: "event" })] });
      let v = await listView(L);
      assert.deepEqual(v.tabs, ["*All", "Event", "Notice", "event"]);
      assert.deepEqual([v.featured, v.more, v.rows], [["A"], true, ["B", "C", "D"]]);
      await L.page.click("#tabs .tab:nth-child(2)");
      v = await listView(L);
      assert.deepEqual(v.tabs, ["All", "*Event", "Notice", "event"]);
      assert.deepEqual([v.featured, v.rows], [["A"], ["C"]]);
      await L.page.click("#tabs .tab:nth-child(3)");
      v = await listView(L);
      assert.deepEqual([v.featured, v.more, v.rows], [["B"], false, []]);
      await L.emit("news", { base, items: [item({ title: "E", tag: "Event" }), item({ title: "F", tag: "Maintenance" })] });
      v = await listView(L);
      assert.deepEqual(v.tabs, ["*All", "Event", "Maintenance"]);
      assert.deepEqual([v.featured, v.rows], [["E"], ["F"]]);
    });
  });

  test("null, missing and empty items show No news yet", async () => {
    await withPage(async (L) => {
      for (const feed of [{ base: "", items: null }, { base: "" }, { items: [] }, null]) {
        await L.emit("news", { base: "x", items: [item({ title: "Old" })] });
        await L.emit("news", feed);
        const v = await listView(L);
        assert.equal(v.empty, "No news yet", JSON.stringify(feed));
        assert.deepEqual(v.tabs, []);
      }
      assert.equal(await L.page.$eval("#newsList .empty img", (i) => i.getAttribute("src")), "art/seal.png");
    });
  });

  test("featured card with and without picture, rows with thumbnail or emblem, summaries folded, tag colours", async () => {
    await withPage(async (L) => {
      const ext = h.srv.origin + "/ext/";
      await L.emit("news", { base: ext + "news.json", items: [
        item({ title: "Festival", tag: "Event week", date: "12 May", text: "  Lanterns\n\n on   the\tlake  ", image: ext + "f.png" }),
        item({ title: "Down for work", tag: "Maintenance", date: "10 May", image: "" }),
        item({ title: "Patch", tag: "Notice board", date: "2 May", image: "thumb.png" }),
        item({ title: "Letters", tag: "Community" }),
        item({}),
      ] });
      const s = await L.page.evaluate(() => {
        const card = document.querySelector(".card");
        const rows = Array.from(document.querySelectorAll(".row"));
        return {
          pic: card.classList.contains("pic"),
          height: Math.round(card.getBoundingClientRect().height),
          image: card.querySelector(".img").style.backgroundImage,
          summary: card.querySelector(".sum").textContent,
          meta: card.querySelector(".meta").textContent,
          tags: Array.from(document.querySelectorAll(".tag")).map((t) => t.className),
          thumbs: rows.map((r) => r.querySelector(".thumb").classList.contains("seal") ? "seal" : r.querySelector(".thumb").style.backgroundImage),
          rowSummaries: rows.map((r) => r.querySelector(".sum") ? r.querySelector(".sum").textContent : null),
        };
      });
      assert.equal(s.pic, true);
      assert.equal(s.height, 232);
      assert.equal(s.image, 'url("' + ext + 'f.png")');
      assert.equal(s.summary, "Lanterns on the lake");
      assert.equal(s.meta, "Event week12 May");
      assert.deepEqual(s.tags, ["tag t-event", "tag t-notice", "tag t-notice", "tag t-info", "tag t-info"]);
      assert.deepEqual(s.thumbs, ["seal", 'url("' + ext + 'thumb.png")', "seal", "seal"]);
      assert.deepEqual(s.rowSummaries, [null, null, null, null]);
      // an entry with nothing at all is still a row that opens
      await L.page.click(".row:last-child");
      assert.equal((await listView(L)).articleShown, true);

      await L.emit("news", { base: ext + "news.json", items: [item({ title: "Plain", text: "Only text" })] });
      const plain = await L.page.evaluate(() => {
        const card = document.querySelector(".card");
        return [card.classList.contains("pic"), !!card.querySelector(".img"), !!document.querySelector(".more")];
      });
      assert.deepEqual(plain, [false, false, false]);
    });
  });

  test("picture addresses are written as quoted, escaped CSS strings", async () => {
    await withPage(async (L) => {
      const ext = h.srv.origin + "/ext/";
      const hostile = [
        ext + "it's (1).png",
        ext + "a.png\"); background-color: red; x: url(\"",
        ext + "b.png) , url(" + "http://127.0.0.1:1/steal.png",
        ext + "c\\d.png",
      ];
      await L.emit("news", { base: ext + "news.json", items: hostile.map((image, i) => item({ title: "t" + i, image })) });
      const got = await L.page.evaluate(() => Array.from(document.querySelectorAll(".card .img, .row .thumb")).map((e) => ({
        image: e.style.backgroundImage, colour: getComputedStyle(e).backgroundColor,
      })));
      for (let i = 0; i < hostile.length; i++) {
        const resolved = new URL(hostile[i]).href;
        assert.notEqual(got[i].colour, "rgb(255, 0, 0)", hostile[i]);
        assert.equal(got[i].image, 'url("' + resolved.replace(/["\\]/g, (c) => "\\" + c) + '")', hostile[i]);
      }
      await L.page.waitForTimeout(200);
      assert.ok(h.srv.requests.includes("/ext/it's%20(1).png"), "the picture with quote and brackets was not loaded");
    });
  });

  test("the list and the tabs are reachable with Tab and open with Enter", async () => {
    await withPage(async (L) => {
      await L.emit("news", { base: "", items: [item({ title: "One", tag: "A" }), item({ title: "Two", tag: "B" })] });
      const order = [];
      for (let i = 0; i < 9; i++) {
        await L.page.keyboard.press("Tab");
        order.push(await L.page.evaluate(() => (document.activeElement.textContent || "").trim() || document.activeElement.id));
      }
      assert.deepEqual(order.slice(4, 9), ["All", "A", "B", "AOne", "BTwo"]);
      await L.page.keyboard.press("Enter");
      assert.equal((await listView(L)).articleShown, true);
      assert.equal(await L.page.evaluate(() => document.activeElement.textContent), "All news");
      await L.page.keyboard.press("Enter");
      const v = await listView(L);
      assert.deepEqual([v.listShown, v.articleShown], [true, false]);
      assert.equal(await L.page.evaluate(() => document.activeElement.textContent), "BTwo");
    });
  });
});

describe("article", () => {
  test("band, meta, heading, text paragraphs, Open and the way back", async () => {
    await withPage(async (L) => {
      const ext = h.srv.origin + "/ext/";
      const many = [];
      for (let i = 0; i < 12; i++) many.push(item({ title: "Filler " + i, text: "x" }));
      await L.emit("news", { base: ext + "news.json", items: [
        item({ title: "With picture", tag: "Event", date: "1 June", image: ext + "p.png", link: "https://example.org/more",
          text: "First line\nsecond line\n\n \t \nSecond paragraph\r\n\r\nThird" }),
        ...many,
        item({ title: "No picture", text: "Alone" }),
      ] });
      await L.page.click(".card");
      let a = await L.page.evaluate(() => {
        const art = document.getElementById("article");
        return {
          band: [Math.round(art.querySelector(".band").getBoundingClientRect().height), art.querySelector(".band").style.backgroundImage],
          back: art.querySelector(".back").textContent,
          meta: art.querySelector(".meta").textContent,
          title: art.querySelector(".art-title").textContent,
          paras: Array.from(art.querySelectorAll(".prose p")).map((p) => p.textContent),
          breaks: getComputedStyle(art.querySelector(".prose p")).whiteSpace,
          open: Array.from(art.querySelectorAll("button")).map((b) => b.textContent),
        };
      });
      assert.deepEqual(a, {
        band: [210, 'url("' + ext + 'p.png")'], back: "All news", meta: "Event1 June", title: "With picture",
        paras: ["First line\nsecond line", "Second paragraph", "Third"], breaks: "pre-line", open: ["All news", "Open"],
      });
      await L.page.click("#article .btn.gold");
      assert.deepEqual((await L.calls("openLink")).map((c) => c.args), [["https://example.org/more"]]);
      await L.page.click(".back");
      // back to the list, scrolled where it was
      await L.page.$eval("#newsScroll", (s) => { s.scrollTop = 300; });
      const before = await L.page.$eval("#newsScroll", (s) => s.scrollTop);
      await L.page.$eval(".row:last-child", (r) => r.click());
      assert.equal(await L.page.$eval("#newsScroll", (s) => s.scrollTop), 0);
      a = await L.page.evaluate(() => {
        const art = document.getElementById("article");
        return [Math.round(art.querySelector(".band").getBoundingClientRect().height), art.querySelectorAll("button").length];
      });
      assert.deepEqual(a, [64, 1], "no picture: a 64 pixel band, no Open button");
      await L.page.$eval(".back", (b) => b.click());
      assert.equal(await L.page.$eval("#newsScroll", (s) => s.scrollTop), before);
    });
  });

  test("a fresh feed closes the open article", async () => {
    await withPage(async (L) => {
      await L.emit("news", { base: "", items: [item({ title: "A", text: "a" })] });
      await L.page.click(".card");
      assert.equal((await listView(L)).articleShown, true);
      await L.emit("news", { base: "", items: [item({ title: "B", text: "b" })] });
      const v = await listView(L);
      assert.deepEqual([v.articleShown, v.listShown, v.featured], [false, true, ["B"]]);
    });
  });
});

describe("body filter", () => {
  // Each body is shown through the article view; the result is the prose
  // container's markup. B is the news base, D its folder.
  const cases = (B, D) => [
    ["plain allowed markup", "<p>A <strong>b</strong> <b>c</b> <em>d</em> <i>e</i> <u>f</u> <s>g</s><br>h</p><hr><h2>T</h2><h3>U</h3><ul><li>1</li></ul><ol><li>2</li></ol><blockquote>q</blockquote>",
      "<p>A <strong>b</strong> <b>c</b> <em>d</em> <i>e</i> <u>f</u> <s>g</s><br>h</p><hr><h2>T</h2><h3>U</h3><ul><li>1</li></ul><ol><li>2</li></ol><blockquote>q</blockquote>"],
    ["script elements vanish with their text", "<p>a<script>window.__pwned=1</script>b</p><SCRIPT>window.__pwned=2</SCRIPT>", "<p>ab</p>"],
    ["event attributes and styles are dropped", '<p onclick="window.__pwned=3" onmouseover="window.__pwned=3" class="x" id="y" style="color:red">x</p>', "<p>x</p>"],
    ["an image keeps only its address, alt text and deferred loading", '<img src="pic.png" onerror="window.__pwned=4" alt="A picture" srcset="http://127.0.0.1:9/x.png 2x" width="9000">',
      '<img loading="lazy" decoding="async" alt="A picture" src="' + D + 'pic.png">'],
    ["javascript links do nothing", '<a href="javascript:window.__pwned=5">one</a><a href=" JaVaScRiPt:window.__pwned=5">two</a><a href="java&#x09;script:window.__pwned=5">three</a>',
      "<a>one</a><a>two</a><a>three</a>"],
    ["data, mail, file and ftp links do nothing", '<a href="data:text/html,<script>window.__pwned=6</script>">d</a><a href="mailto:gm@example.org">m</a><a href="file:///etc/passwd">f</a><a href="ftp://example.org/">p</a>',
      "<a>d</a><a>m</a><a>f</a><a>p</a>"],
    ["relative, absolute and scheme-relative links resolve", '<a href="../page.html?a=1#top" target="_blank" onclick="window.__pwned=7">rel</a><a href="https://example.org/x">abs</a><a href="//example.org/y">sch</a>',
      '<a title="' + new URL("../page.html?a=1#top", B).href + '" role="link" tabindex="0">rel</a><a title="https://example.org/x" role="link" tabindex="0">abs</a><a title="http://example.org/y" role="link" tabindex="0">sch</a>'],
    ["an empty or missing address is no address", '<a href="">e</a><a>n</a><img src=""><img>', "<a>e</a><a>n</a>"],
    ["data and script images are left out", '<img src="data:image/png;base64,iVBORw0KGgo="><img src="javascript:window.__pwned=8"><p>after</p>', "<p>after</p>"],
    ["SVG goes with everything inside it", '<svg onload="window.__pwned=9"><a href="https://example.org/"><text>svg text</text></a><script>window.__pwned=9</script></svg>after', "after"],
    ["MathML goes with everything inside it", '<math><mi>x</mi><mtext><a href="https://example.org/">m</a></mtext></math><p>p</p>', "<p>p</p>"],
    ["SVG inside unknown elements still goes", "<div><span><svg><foreignObject><p>fo</p></foreignObject></svg>kept</span></div>", "kept"],
    ["frames, objects and embeds go", '<iframe src="https://example.org/" srcdoc="<script>window.__pwned=10</script>">f</iframe><object data="x.swf">o</object><embed src="x.swf"><p>e</p>', "<p>e</p>"],
    ["style elements go", "<style>body{display:none}</style><p>t</p>", "<p>t</p>"],
    ["template and noscript go with their content", '<template><img src="x" onerror="window.__pwned=11"><p>tpl</p></template><noscript><p>ns</p></noscript><p>ok</p>', "<p>ok</p>"],
    ["a table is unwrapped to its text", "<table><thead><tr><th>Item</th></tr></thead><tr><td>cell</td><td>two</td></tr></table>", "Itemcelltwo"],
    ["forms and controls are unwrapped", '<form action="https://example.org/"><input value="typed"><button formaction="javascript:x">press</button><select><option>o</option></select></form>', "presso"],
    ["misnested markup follows the parser", "<p><b>bold <i>both</b> italic</i></p><ul><li>one<li>two</ul>", "<p><b>bold <i>both</i></b><i> italic</i></p><ul><li>one</li><li>two</li></ul>"],
    ["unclosed markup is closed", "<p>open <strong>never closed", "<p>open <strong>never closed</strong></p>"],
    ["broken tags and stray brackets stay text", '<p>a < b and c > d</p><p <img src=x onerror=window.__pwned=12>>x', "<p>a &lt; b and c &gt; d</p><p>&gt;x</p>"],
    ["escaped markup is shown as text", "<p>&lt;script&gt;window.__pwned=13&lt;/script&gt;</p>", "<p>&lt;script&gt;window.__pwned=13&lt;/script&gt;</p>"],
    ["comments are dropped", "<!-- <script>window.__pwned=14</script> --><p>c</p><![CDATA[ x ]]>", "<p>c</p>"],
    ["alignment is kept on P, H2 and H3 only, and no other style",
      '<p style="text-align:center; background:url(javascript:window.__pwned=15)">c</p><h2 style="TEXT-ALIGN: RIGHT">r</h2><h3 style="text-align:justify;color:red">j</h3>' +
      '<blockquote style="text-align:center">q</blockquote><p style="text-align:left">l</p><p style="text-align:expression(alert(1))">e</p><li style="text-align:center">i</li>',
      '<p style="text-align: center;">c</p><h2 style="text-align: right;">r</h2><h3 style="text-align: justify;">j</h3><blockquote>q</blockquote><p>l</p><p>e</p><li>i</li>'],
    ["base, meta and link elements change nothing", '<base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example/"><link rel="stylesheet" href="https://evil.example/s.css"><a href="x.html">x</a>',
      '<a title="' + D + 'x.html" role="link" tabindex="0">x</a>'],
    ["a picture inside a link", '<a href="https://example.org/"><img src="https://example.org/i.png" alt=""></a>',
      '<a title="https://example.org/" role="link" tabindex="0"><img loading="lazy" decoding="async" alt="" src="https://example.org/i.png"></a>'],
    ["upper-case element names", "<P>up</P><H2>h</H2><IFRAME>x</IFRAME>", "<p>up</p><h2>h</h2>"],
  ];

  test("hostile and ordinary bodies", async () => {
    await withPage(async (L) => {
      const B = h.srv.origin + "/ext/launcher/news.json";
      const D = h.srv.origin + "/ext/launcher/";
      await L.page.evaluate(() => { window.__pwned = 0; });
      for (const [name, body, want] of cases(B, D)) {
        await L.emit("news", { base: B, items: [item({ title: name, body })] });
        await L.page.click(".card");
        const got = await L.page.$eval("#article .prose", (p) => p.innerHTML);
        assert.equal(got, want, name);
        // hover and click everything that was made
        await L.page.$$eval("#article .prose *", (all) => all.forEach((e) => {
          e.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
          e.dispatchEvent(new Event("load"));
          e.dispatchEvent(new Event("error"));
        }));
      }
      await L.page.waitForTimeout(300);
      assert.equal(await L.page.evaluate(() => window.__pwned), 0, "markup of a body ran");
      assert.equal(await L.page.evaluate(() => document.querySelectorAll("script").length), 1);
    });
  });

  test("links open only through openLink, with the resolved address, by click or keyboard", async () => {
    await withPage(async (L) => {
      const B = "https://news.example/launcher/news.json";
      await L.emit("news", { base: B, items: [item({ title: "L", body: '<p><a href="../notes/1.html">notes</a> and <a href="mailto:a@b">mail</a></p>' })] });
      await L.page.click(".card");
      const url0 = L.page.url();
      await L.page.click("#article a >> nth=0");
      await L.page.click("#article a >> nth=1");
      await L.page.focus("#article a >> nth=0");
      await L.page.keyboard.press("Enter");
      assert.deepEqual((await L.calls("openLink")).map((c) => c.args), [["https://news.example/notes/1.html"], ["https://news.example/notes/1.html"]]);
      assert.equal(L.page.url(), url0, "the page navigated");
      const colours = await L.page.$$eval("#article a", (a) => a.map((x) => getComputedStyle(x).color));
      assert.deepEqual(colours, ["rgb(255, 230, 167)", "rgb(255, 230, 167)"]);
    });
  });

  test("with no base only absolute addresses count", async () => {
    await withPage(async (L) => {
      await L.emit("news", { items: [item({ title: "x", image: "rel.png",
        body: '<a href="rel.html">r</a><img src="rel.png"><img src="https://example.org/abs.png">' })] });
      assert.equal(await L.page.$eval(".card", (c) => c.classList.contains("pic")), false);
      await L.page.click(".card");
      assert.equal(await L.page.$eval("#article .prose", (p) => p.innerHTML),
        '<a>r</a><img loading="lazy" decoding="async" alt="" src="https://example.org/abs.png">');
    });
  });

  test("a relative picture in a body loads from beside the news document; a deeply nested body does not break the page", async () => {
    await withPage(async (L) => {
      const B = h.srv.origin + "/ext/launcher/news.json";
      const deep = "<b>".repeat(5000) + "deep" + "</b>".repeat(5000);
      await L.emit("news", { base: B, items: [item({ title: "img", body: '<p>x</p><img src="pics/shot.png" alt="shot">' }), item({ title: "deep", body: deep })] });
      await L.page.click(".card");
      await L.page.waitForFunction(() => { const i = document.querySelector("#article img"); return i && i.complete && i.naturalWidth > 0; });
      assert.ok(h.srv.requests.includes("/ext/launcher/pics/shot.png"));
      await L.page.click(".back");
      await L.page.click(".row");
      assert.equal(await L.page.$eval("#article .prose", (p) => p.textContent), "deep");
    });
  });
});
