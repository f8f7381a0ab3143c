// The local Kindrel page in headless Chromium (Debian's `chromium`, driven by playwright-core)
// against a running local API: prints one JSON line per check, {"check", "ok", "detail"}, and
// keeps screenshots in the given folder.
//
//   node page_check.mjs http://127.0.0.1:PORT SCREENSHOT_DIR
import path from "node:path";
import { kWait, launch, out, until } from "./browser.mjs";
import { mappedCharacters } from "./woff2_cmap.mjs";

const [base, shots] = process.argv.slice(2);
const { page, close } = await launch();
const row = (serial) => page.locator(`.row[data-serial="${serial.replace(/"/g, '\\"')}"]`);
// Clicks the row's lock button and reads the row's status in the same task of the page, before
// any answer of the service can change it.
const clickLock = (serial) => page.evaluate((s) => {
  const find = () => document.querySelector(`.row[data-serial="${CSS.escape(s)}"]`);
  find().querySelector("button.lock").click();
  return find().dataset.status;
}, serial);

// Stops the page's time a second ahead of where it stands. A slow machine may pass that moment
// before the pause reaches the page, which then refuses it; the next second is tried.
async function pauseSoon() {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(new Date(now + 1000));
      return;
    } catch (e) {
      if (!String(e).includes("Cannot fast-forward to the past")) throw e;
    }
  }
}

// Every text of a table of texts, however deep.
const strings = (v) => typeof v === "string" ? [v] : v && typeof v === "object" ? Object.values(v).flatMap(strings) : [];

// The fonts the browser drew every text of a language's table with, on the page as it stands:
// a text the page's own fonts lack would be drawn by a font of the system's, if it has one.
async function fontsDrawing(table) {
  const all = strings(table);
  await page.evaluate((lines) => {
    const probe = document.createElement("div");
    probe.id = "font-probe";
    probe.textContent = lines.join("\n");
    document.body.append(probe);
    return document.fonts.ready.then(() => new Promise((done) => requestAnimationFrame(() => done())));
  }, all);
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#font-probe" });
    return (await cdp.send("CSS.getPlatformFontsForNode", { nodeId })).fonts;
  } finally {
    await cdp.detach();
    await page.evaluate(() => document.getElementById("font-probe")?.remove());
  }
}

try {
  await page.clock.install();
  await page.goto(base + "/", { waitUntil: "load" });
  await row("QZR05-00001").waitFor({ timeout: kWait });
  out("usb address", (await row("QZR05-00001").locator(".address").textContent()) === "USB");

  // The service could not read its settings at the start: the page says so above the devices.
  const notice = page.locator("#settings-notice");
  const noticed = await notice.waitFor({ state: "visible", timeout: kWait }).then(() => true, () => false);
  const said = noticed ? await notice.textContent() : "";
  out("unread settings are said", said.includes("(read /opt/quelda-kindrel/settings.json: larger than 16777216 bytes)"), said);

  const locked = await page.locator('[data-filter="locked"]').textContent();
  const busy = await page.locator('[data-filter="busy"]').textContent();
  out("locked and busy counts as locked", locked.endsWith(" 1") && busy.endsWith(" 0"), `${locked} / ${busy}`);

  const evil = '<img src=x onerror="window.__xss=1">';
  const shown = await row(evil).locator(".serial").textContent();
  const xss = await page.evaluate(() => window.__xss);
  out("serial shows as text", shown === evil && xss === undefined, shown);

  const title = await page.locator("#cloud-title").textContent();
  // The next poll of /api/kindrel, which answers a word the page does not know.
  await page.waitForResponse((r) => r.url().endsWith("/api/kindrel"), { timeout: kWait });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  out("unknown state leaves the card", (await page.locator("#cloud-title").textContent()) === title, title);

  // From here to the screenshots the page's time stands still: its 8 s poll cannot run, so only
  // the re-read after a failing lock and the event can change the list.
  await pauseSoon();
  const flipped = await clickLock("QZR02-00003");
  out("lock flips at once", flipped === "locked", flipped);

  // The service refuses this one: the page re-reads the list and shows it free again.
  const optimistic = await clickLock("QZR03-00005");
  const back = await until(async () => (await row("QZR03-00005").getAttribute("data-status")) === "free");
  out("failing lock re-reads the list", optimistic === "locked" && back, optimistic);

  // The test adds a device and publishes device-blocked once the lock has reached the service.
  await row("QZR10-00009").waitFor({ timeout: kWait }).then(
    () => out("event re-reads the list before the poll", true),
    () => out("event re-reads the list before the poll", false, "no new row"));
  await page.clock.resume();

  await page.emulateMedia({ colorScheme: "light" });
  await page.screenshot({ path: path.join(shots, "kindrel-light.png"), fullPage: true });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: path.join(shots, "kindrel-dark.png"), fullPage: true });
  out("screenshots", true);

  // Every text of the English table in every other language, translated: the same keys, the
  // same placeholders, and a text of its own except where the same word is right everywhere.
  const texts = await page.evaluate(() => window.kindrelPage.texts);
  const sameEverywhere = new Set(["usb"]);
  const faults = [];
  const placeholders = (text) => (text.match(/%[sd]/g) || []).join("");
  const compare = (lang, en, other, at) => {
    for (const key of Object.keys(en)) {
      const where = at ? at + "." + key : key;
      const e = en[key], o = other[key];
      if (o === undefined) { faults.push(`${lang} lacks ${where}`); continue; }
      if (typeof e === "object") {
        if (typeof o !== "object" || Array.isArray(e) !== Array.isArray(o)) faults.push(`${lang} ${where} is not a table`);
        else compare(lang, e, o, where);
        continue;
      }
      if (typeof o !== "string" || o === "") faults.push(`${lang} ${where} is empty`);
      else if (o === e && !sameEverywhere.has(key)) faults.push(`${lang} ${where} is English`);
      else if (placeholders(o) !== placeholders(e)) faults.push(`${lang} ${where} changes the placeholders`);
    }
    for (const key of Object.keys(other)) if (!(key in en)) faults.push(`${lang} has the stray ${at ? at + "." : ""}${key}`);
  };
  const langs = Object.keys(texts).filter((l) => l !== "en");
  for (const lang of langs) compare(lang, texts.en, texts[lang], "");
  out("every language has every text", langs.length === 3 && faults.length === 0, faults.slice(0, 8).join("; "));

  // The page's own Chinese fonts hold every CJK character of its texts and of its menu, so a
  // computer without a CJK font of its own draws none as a box (scripts/page-cjk-fonts).
  const written = strings(texts).join("") + (await (await fetch(base + "/")).text());
  const cjk = /[\u2e80-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/g;
  const needed = [...new Set(written.match(cjk) ?? [])];
  for (const file of ["noto-sans-sc", "noto-sans-tc"]) {
    const font = Buffer.from(await (await fetch(`${base}/static/fonts/${file}.woff2`)).arrayBuffer());
    const held = mappedCharacters(font);
    const lacking = needed.filter((ch) => !held.has(ch.codePointAt(0)));
    out(`${file} holds every character`, needed.length > 100 && lacking.length === 0, `${needed.length} needed, lacking ${lacking.join("")}`);
  }

  for (const [lang, title] of [["zh-Hans", texts["zh-Hans"].states.connecting[0]], ["zh-Hant", texts["zh-Hant"].states.connecting[0]]]) {
    await page.goto(base + "/?lang=" + lang, { waitUntil: "load" });
    await row("QZR06-00002").waitFor({ timeout: kWait });
    const shown = await page.locator("#cloud-title").textContent();
    const kind = await page.locator('.shelf[data-model="tavrin2-brek"] .kind').textContent();
    out(`${lang} card and shelves`, shown === title && kind.startsWith(texts[lang].transceiver), `${shown} / ${kind}`);
    const fonts = await fontsDrawing(texts[lang]);
    const family = lang === "zh-Hans" ? "Noto Sans CJK SC" : "Noto Sans CJK TC";
    out(`${lang} drawn in the page's fonts`,
        fonts.every((f) => f.isCustomFont) && fonts.some((f) => f.familyName === family) &&
          !fonts.some((f) => /CJK/.test(f.familyName) && f.familyName !== family),
        fonts.map((f) => `${f.familyName}${f.isCustomFont ? "" : " (system)"}: ${f.glyphCount}`).join(", "));
  }

  await page.goto(base + "/?lang=ru", { waitUntil: "load" });
  await row("QZR06-00002").waitFor({ timeout: kWait });
  const logo = await page.locator("#logo").getAttribute("src");
  const names = await page.locator('.shelf[data-model="tavrin2-brek"] .model-name').textContent();
  out("russian names and logo", logo.endsWith("logo-ru.svg") && names.includes("Таврин2"), `${logo} ${names}`);
} catch (e) {
  out("page", false, String(e));
}
await close();
