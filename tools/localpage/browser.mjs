// The headless Chromium of the page checks (Debian's `chromium`, driven by playwright-core) and
// their output: one JSON line per check, {"check", "ok", "detail"}, or per request to the test
// that runs them, {"op"}.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const out = (check, ok, detail = "") =>
  process.stdout.write(JSON.stringify({ check, ok, detail }) + "\n");
export const ask = (op) => process.stdout.write(JSON.stringify({ op }) + "\n");

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// The deadline of a wait for the page, generous for a loaded machine: a check that passes never
// reaches it.
export const kWait = 60000;
// Polls fn in real time until it holds (true) or ms pass (false); the page's own timers may be
// fake.
export async function until(fn, ms = kWait) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await fn()) return true;
    await sleep(50);
  }
  return false;
}

// A fresh profile, removed by close().
export async function launch() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "kindrel-page-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    locale: "en-US",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({ width: 1100, height: 900 });
  return {
    context,
    page,
    close: async () => {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
