// The page against `kindrel work`: once the page has its event stream open it says so
// ({"op":"ready"}) and the test has the cloud ban a device; with the page's clock stopped its
// 8 s poll cannot run, so the list it reads next comes from the event.
//
//   node cloud_ban_check.mjs http://127.0.0.1:PORT
import { ask, launch, out } from "./browser.mjs";

const [base] = process.argv.slice(2);
const { page, close } = await launch();
try {
  // The page's time stands still from before it loads: its event stream and its first read of
  // the list go out on load, not on a timer.
  await page.clock.pauseAt(new Date());
  const stream = page.waitForResponse((r) => r.url().endsWith("/api/events"), { timeout: 60000 });
  const first = page.waitForResponse((r) => r.url().endsWith("/api/devices"), { timeout: 60000 });
  await page.goto(base + "/", { waitUntil: "load", timeout: 60000 });
  await stream;
  await first;
  const again = page.waitForResponse((r) => r.url().endsWith("/api/devices"), { timeout: 60000 });
  ask("ready");
  const reread = await again.then(() => true, () => false);
  out("cloud ban re-reads the list through the event stream", reread);
} catch (e) {
  out("page", false, String(e));
}
await close();
