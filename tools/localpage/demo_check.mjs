// The local page of the demonstration (`make run`) as a newcomer sees it: no bar tells of a
// fault, neither after the settings menu's "Check for updates" nor on a later load, and every
// request the page makes is answered (none refused, none answered with an error status, no
// error on its console).
//
//   node demo_check.mjs http://127.0.0.1:PORT/
import { launch, out } from "./browser.mjs";

const [base] = process.argv.slice(2);
const { context, page, close } = await launch();
const failed = [];
const watch = (p) => {
  p.on("requestfailed", (r) => failed.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
  p.on("response", (r) => {
    if (r.status() >= 400) failed.push(`${r.request().method()} ${r.url()}: ${r.status()}`);
  });
  p.on("console", (m) => {
    if (m.type() === "error") failed.push(`console: ${m.text()}`);
  });
  p.on("pageerror", (e) => failed.push(`page error: ${e.message}`));
};

// The page once it has the answers of its first requests, drawn.
const LOAD = ["/api/version", "/api/update", "/api/location", "/api/status", "/api/kindrel", "/api/devices"];
async function load(p) {
  watch(p);
  const answered = LOAD.map((path) => p.waitForResponse((r) => new URL(r.url()).pathname === path, { timeout: 60000 }));
  await p.goto(new URL("/", base).href, { waitUntil: "load", timeout: 60000 });
  await Promise.all(answered);
  await drawn(p);
}
const drawn = (p) => p.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));

// What the page shows of a fault: the update bar in a failed state, the settings notice.
const faults = (p) => p.evaluate(() => {
  const texts = window.kindrelPage.texts[document.documentElement.lang] ?? window.kindrelPage.texts.en;
  const shown = [];
  const bar = document.getElementById("update-bar");
  const title = document.getElementById("update-title").textContent;
  if (!bar.hidden && (bar.dataset.state === "error" || title === texts.checkFailed || title === texts.failed)) {
    shown.push(`${title} ${document.getElementById("update-detail").textContent}`);
  }
  const notice = document.getElementById("settings-notice");
  if (!notice.hidden) shown.push(notice.textContent);
  return shown;
});

try {
  await load(page);
  // The owner asks for the release check from the settings menu.
  const checked = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/update",
    { timeout: 60000 });
  await page.click("#settings-button");
  await page.click("#menu-check");
  await checked;
  // The bar says how the check went: at once when it found nothing, after a new read of the
  // status when it failed.
  await page.waitForFunction(() => !document.getElementById("update-bar").hidden, null, { timeout: 60000 });
  const afterCheck = await faults(page);
  out("no error bar after a check for updates", afterCheck.length === 0, afterCheck.join(" | "));
  const title = await page.locator("#update-title").textContent();
  const latest = await page.evaluate(() => window.kindrelPage.texts.en.latest);
  out("the check finds the latest version", title === latest, title);

  // A newcomer who opens the page after the service's check.
  const later = await context.newPage();
  await load(later);
  const onLoad = await faults(later);
  out("no error bar on load", onLoad.length === 0, onLoad.join(" | "));
  out("no request failed", failed.length === 0, failed.join(" | "));
} catch (e) {
  out("page", false, String(e));
}
await close();
