// The local Kindrel page in headless Chromium (Debian's `chromium`, driven by playwright-core)
// against a running local API: prints one JSON line per check, {"check", "ok", "detail"}, and
// keeps screenshots in the given folder.
//
//   node page_check.mjs http://127.0.0.1:PORT SCREENSHOT_DIR
import path from "node:path";
import { launch, out, until } from "./browser.mjs";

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

try {
  await page.clock.install();
  await page.goto(base + "/", { waitUntil: "load" });
  await row("QZR05-00001").waitFor({ timeout: 10000 });
  out("usb address", (await row("QZR05-00001").locator(".address").textContent()) === "USB");

  // The service could not read its settings at the start: the page says so above the devices.
  const notice = page.locator("#settings-notice");
  const noticed = await notice.waitFor({ state: "visible", timeout: 10000 }).then(() => true, () => false);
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
  await page.waitForResponse((r) => r.url().endsWith("/api/kindrel"), { timeout: 10000 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  out("unknown state leaves the card", (await page.locator("#cloud-title").textContent()) === title, title);

  // From here to the screenshots the page's time stands still: its 8 s poll cannot run, so only
  // the re-read after a failing lock and the event can change the list.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(new Date(now + 1000));
  const flipped = await clickLock("QZR02-00003");
  out("lock flips at once", flipped === "locked", flipped);

  // The service refuses this one: the page re-reads the list and shows it free again.
  const optimistic = await clickLock("QZR03-00005");
  const back = await until(async () => (await row("QZR03-00005").getAttribute("data-status")) === "free");
  out("failing lock re-reads the list", optimistic === "locked" && back, optimistic);

  // The test adds a device and publishes device-blocked once the lock has reached the service.
  await row("QZR10-00009").waitFor({ timeout: 10000 }).then(
    () => out("event re-reads the list before the poll", true),
    () => out("event re-reads the list before the poll", false, "no new row"));
  await page.clock.resume();

  await page.emulateMedia({ colorScheme: "light" });
  await page.screenshot({ path: path.join(shots, "kindrel-light.png"), fullPage: true });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: path.join(shots, "kindrel-dark.png"), fullPage: true });
  out("screenshots", true);

  await page.goto(base + "/?lang=ru", { waitUntil: "load" });
  await row("QZR06-00002").waitFor({ timeout: 10000 });
  const logo = await page.locator("#logo").getAttribute("src");
  const names = await page.locator('.shelf[data-model="tavrin2-brek"] .model-name').textContent();
  out("russian names and logo", logo.endsWith("logo-ru.svg") && names.includes("Таврин2"), `${logo} ${names}`);
} catch (e) {
  out("page", false, String(e));
}
await close();
