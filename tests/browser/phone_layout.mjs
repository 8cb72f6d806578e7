// The personal board and the status page at a phone's width, in Debian's headless Chromium as a
// phone shows pages (mobile viewport 360 px wide, touch, service worker on): signs up through
// "/app", reports where the heading's text with the person's name lies, then for the Take and Done
// buttons in turn reports whether the button lies on the screen and is what a tap at its centre
// hits, and taps it; then opens "/status". Prints one JSON object.
// Usage: node phone_layout.mjs BASE_URL NEW_USER NEW_PASSWORD PROFILE_DIR
import { chromium } from "playwright-core";

const [base, newUser, newPassword, profile] = process.argv.slice(2);

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  viewport: { width: 360, height: 740 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  const dialogs = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });

  const headings = () => page.evaluate(() =>
    [...document.querySelectorAll("h1, h2")].map((h) => h.textContent.trim()));
  // Where the page is laid out, and whether the first button of this label is on the screen
  // and takes a tap at its centre.
  const look = (label) => page.evaluate((label) => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === label);
    const seen = {
      layoutWidth: document.documentElement.scrollWidth,
      screenWidth: window.innerWidth,
    };
    if (!b) return { ...seen, found: false };
    b.scrollIntoView({ block: "center" });
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      ...seen, found: true, left: r.left, right: r.right,
      onScreen: r.left >= 0 && r.right <= window.innerWidth && r.width > 0,
      tapHits: hit === b,
    };
  }, label);
  const tap = async (label) => {
    const loaded = page.waitForEvent("load", { timeout: 0 });
    loaded.catch(() => {});
    await page.locator(`button:text-is("${label}")`).first().tap();
    await loaded;
    await page.waitForLoadState("load");
  };

  await page.goto(base + "/app", { waitUntil: "load" });
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.fill('input[placeholder="new username"]', newUser);
  await page.fill('input[placeholder="new password (min 8 chars)"]', newPassword);
  await tap("Create account & sign in");

  // The signed-in heading, which names the person.
  const heading = await page.evaluate(() => {
    const h = document.querySelector("h1 .grow");
    const r = h.getBoundingClientRect();
    return {
      text: h.textContent.trim(), right: Math.max(r.right, r.left + h.scrollWidth),
      layoutWidth: document.documentElement.scrollWidth, screenWidth: window.innerWidth,
    };
  });
  const take = await look("Take");
  await tap("Take");
  const afterTake = await headings();
  const done = await look("Done");
  await tap("Done");
  const afterDone = await headings();

  await page.goto(base + "/status", { waitUntil: "load" });
  const status = await page.evaluate(() => ({
    viewport: document.querySelector('meta[name="viewport"]')?.content ?? null,
    layoutWidth: document.documentElement.scrollWidth,
    screenWidth: window.innerWidth,
    headings: [...document.querySelectorAll("h1, h2")].map((h) => h.textContent.trim()),
  }));

  console.log(JSON.stringify({ heading, take, afterTake, done, afterDone, status, dialogs, consoleErrors }));
} finally {
  await context.close();
}
