// Loads the personal board "/app" in Debian's headless Chromium with a persistent profile, then,
// in a second context without service workers (the installed worker answers every navigation
// with the "/app" it cached at install), signs in through the page's form and takes a queued task
// with its "Take" button. Prints as one JSON object what the browser saw: the manifest link, the
// service worker, console errors, installability errors, and the board's headings.
// Usage: node app_page.mjs BASE_URL USERNAME PASSWORD PROFILE_DIR
import { chromium } from "playwright-core";

const [base, username, password, profile] = process.argv.slice(2);

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  viewport: { width: 420, height: 800 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  const dialogs = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });

  const response = await page.goto(base + "/app", { waitUntil: "load" });
  const before = await page.evaluate(async () => {
    const reg = await navigator.serviceWorker.ready;
    return {
      title: document.title,
      manifest: document.querySelector('link[rel="manifest"]')?.getAttribute("href") ?? null,
      serviceWorker: reg.active ? reg.active.scriptURL : null,
      headings: [...document.querySelectorAll("h1, h2")].map((h) => h.textContent.trim()),
      viewport: document.querySelector('meta[name="viewport"]')?.getAttribute("content") ?? null,
    };
  });
  const cdp = await context.newCDPSession(page);
  const { installabilityErrors } = await cdp.send("Page.getInstallabilityErrors");

  const browser = context.browser() ?? (await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  }));
  const plain = await browser.newContext({ serviceWorkers: "block" });
  const board = await plain.newPage();
  board.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  board.on("pageerror", (e) => consoleErrors.push(String(e)));
  board.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  const headings = () => board.evaluate(() =>
    [...document.querySelectorAll("h1, h2")].map((h) => h.textContent.trim()));
  await board.goto(base + "/app", { waitUntil: "load" });

  // Sign in through the form; the page reloads itself on success.
  await board.fill('input[placeholder="username"]', username);
  await board.fill('input[placeholder="password"]', password);
  await Promise.all([board.waitForEvent("load"), board.click('button:has-text("Sign in")')]);
  const signedIn = await headings();

  await Promise.all([board.waitForEvent("load"), board.click('button:has-text("Take")')]);
  const afterTake = await headings();
  await browser.close();

  console.log(JSON.stringify({
    status: response.status(), ...before, installabilityErrors, signedIn, afterTake,
    consoleErrors, dialogs,
  }));
} finally {
  await context.close();
}
