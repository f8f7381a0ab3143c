// Debian's headless Chromium, driven by playwright-core, as the tests' remote user: a persistent
// context in a fresh profile folder, with the flags that keep it quiet and let WebRTC use
// loopback addresses. close() ends the browser and removes the folder. Its sound is muted unless
// audible is set, for a test that listens to it at the sound server.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export async function launchChromium(extraArgs = [], { audible = false } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: audible ? ["--mute-audio"] : [],
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
      ...extraArgs,
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const close = async () => {
    try { await context.close(); } catch {}
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, page, close };
}
