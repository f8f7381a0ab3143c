// The page's install flow in headless Chromium with the page's clock driven, against `kindrel
// work` run by the simulated service manager while a device is busy: the update offered, an
// install refused for the busy device, confirmed and forced; the service then goes down and
// stays down for most of the watch's 180 s. In the mode "reload" the script asks the test to
// start the service again ({"op":"up"}), which comes back on the new version, and the page
// reloads; in the mode "fail" the service stays down and past 180 s the page shows the failure.
//
//   node install_check.mjs http://127.0.0.1:PORT reload|fail NEW_VERSION
import { ask, launch, out, until } from "./browser.mjs";

const [base, mode, version] = process.argv.slice(2);
const { page, close } = await launch();
const answers = async (path) => {
  try {
    const r = await fetch(base + path);
    return r.ok ? await r.json() : null;
  } catch {
    return null;
  }
};
const barState = () => page.evaluate(() => document.getElementById("update-bar").dataset.state);
const title = () => page.locator("#update-title").textContent();
// The watch's polls of /api/update that have had their answer or their failure.
let settled = 0;
const isWatch = (r) => r.method() === "GET" && r.url().endsWith("/api/update");
page.on("requestfinished", (r) => { if (isWatch(r)) settled++; });
page.on("requestfailed", (r) => { if (isWatch(r)) settled++; });
// The page's time moves by ms as the clock's step (runFor or fastForward) moves it, and the
// poll of the watch that the step fires has come back before this returns.
const step = async (how, ms) => {
  const before = settled;
  await page.clock[how](ms);
  return until(() => settled > before, 60000);
};

const dialogs = [];
const posts = [];
page.on("dialog", (d) => {
  dialogs.push(d.message());
  d.accept();
});
page.on("request", (r) => {
  if (r.method() === "POST" && r.url().endsWith("/api/update")) posts.push(r.postDataJSON());
});

try {
  // The page's time moves only when this script moves it, from before it loads: its first
  // requests go out on load, not on a timer, so it comes up all the same.
  await page.clock.pauseAt(new Date());
  await page.goto(base + "/", { waitUntil: "load", timeout: 60000 });
  await page.locator("#update-now").waitFor({ state: "visible", timeout: 60000 });
  await page.locator("#update-now").click();
  const forced = await until(() => posts.length >= 2, 60000);
  out("busy install is confirmed and forced",
    forced && dialogs.length === 1 && dialogs[0].includes("1 device(s)") &&
      JSON.stringify(posts) === JSON.stringify([{ action: "install", force: false }, { action: "install", force: true }]),
    JSON.stringify({ dialogs, posts }));

  // The download, the swap and the exit take real time; the page's clock waits.
  const down = await until(async () => (await answers("/api/version")) === null, 120000);
  const polled = down && (await step("runFor", 1000));
  const restarting = polled && (await until(async () => (await barState()) === "restarting"));
  // Most of the watch's limit passes with the service down; each due timer fires once (every
  // frame of the card's animation would be drawn otherwise).
  const failedAgain = await step("fastForward", 169000);
  const still = failedAgain && (await barState());
  out("restarting while the service is down", restarting && still === "restarting", String(still));

  if (mode === "reload") {
    ask("up");
    // The page reloads once a poll finds the new version with nothing in progress.
    const up = await until(async () => {
      const s = await answers("/api/update");
      return s?.current === version && !["downloading", "installing", "restarting"].includes(s?.state);
    }, 120000);
    const reloaded = page.waitForEvent("load", { timeout: 60000 });
    await page.clock.runFor(1000);
    await reloaded;
    await until(async () => (await title()).includes(version));
    const shown = await title();
    out("reload on the new version", up && shown.includes(version), shown);
  } else {
    // 181 s after the watch began.
    await page.clock.fastForward(11000);
    const failed = await until(async () => (await barState()) === "error");
    const shown = await title();
    out("nothing within 180 s shows the failure", failed && shown === "Update failed", shown);
  }
} catch (e) {
  out("install", false, String(e));
}
await close();
