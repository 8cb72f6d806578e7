// Clicks the worker app's one button in Debian's headless Chromium and prints, as one JSON
// object, what the page showed before and after the click and the alerts it raised.
// Usage: node work_page.mjs URL PROFILE_DIR
import { chromium } from "playwright-core";

const [url, profile] = process.argv.slice(2);

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const dialogs = [];
  let alerted;
  const alert = new Promise((resolve) => (alerted = resolve));
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
    alerted(false);
  });
  const seen = () =>
    page.evaluate(() => ({
      title: document.title,
      rows: [...document.querySelectorAll("tr")].map((tr) => [...tr.cells].map((td) => td.textContent)),
      button: document.querySelector("button")?.textContent ?? "",
      background: getComputedStyle(document.body).backgroundColor,
    }));
  await page.goto(url, { waitUntil: "load" });
  const before = await seen();
  // The page reloads itself 400 ms after a successful POST; a failed one raises an alert instead.
  const reloaded = Promise.race([
    page.waitForEvent("load", { timeout: 15000 }).then(
      () => true,
      () => false,
    ),
    alert,
  ]);
  await page.click("button");
  const didReload = await reloaded;
  const after = await seen();
  console.log(JSON.stringify({ before, after, reloaded: didReload, dialogs }));
} finally {
  await context.close();
}
