// Loads the personal board "/app" in Debian's headless Chromium with a persistent profile and its
// service worker on, as a visitor's browser has it: once the worker controls the page, signs in
// through the page's form, takes a queued task, marks it done and takes the next one with the
// page's buttons, opens "/status" and "/healthz", logs out, opens "/status" again, and finally
// loads "/app" offline. Prints as one JSON object what the browser saw at each step.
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
  page.on("console", (m) => {
    // Chromium asks for /favicon.ico itself on pages that name no icon (the status page).
    if (m.type() !== "error" || m.location().url.endsWith("/favicon.ico")) return;
    consoleErrors.push(m.text() + " (" + m.location().url + ")");
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });

  const headings = () => page.evaluate(() =>
    [...document.querySelectorAll("h1, h2")].map((h) => h.textContent.trim()));
  const text = () => page.evaluate(() => document.body.innerText);
  // A button that reloads the page on success; one the page does not show is left out, so the
  // headings tell what the page showed instead.
  const press = async (label) => {
    const button = page.locator(`button:has-text("${label}")`).first();
    if ((await button.count()) === 0) return;
    await Promise.all([page.waitForEvent("load"), button.click()]);
  };
  const visit = async (path) => {
    const res = await page.goto(base + path, { waitUntil: "load" });
    return { status: res.status(), title: await page.title(), text: (await text()).slice(0, 40) };
  };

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
  // From here on every navigation of this page passes through the worker.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const cdp = await context.newCDPSession(page);
  const { installabilityErrors } = await cdp.send("Page.getInstallabilityErrors");

  await page.fill('input[placeholder="username"]', username);
  await page.fill('input[placeholder="password"]', password);
  await press("Sign in");
  const signedIn = await headings();
  await press("Take");
  const afterTake = await headings();
  await press("Done");
  const afterDone = await headings();
  await press("Take");
  const signedInText = await text();

  const status = await visit("/status");
  const healthz = await visit("/healthz");
  await visit("/app");
  await press("Log out");
  const loggedOut = await headings();
  const loggedOutText = await text();
  // Past here a refused page is expected, and Chromium reports it as a console error.
  const errors = [...consoleErrors];
  const statusLoggedOut = await visit("/status");

  await visit("/app");
  await context.setOffline(true);
  const offline = await visit("/app");
  const offlineHeadings = await headings();
  await context.setOffline(false);

  console.log(JSON.stringify({
    status: response.status(), ...before, installabilityErrors, signedIn, afterTake, afterDone,
    signedInText, statusPage: status, healthz, loggedOut, loggedOutText, statusLoggedOut,
    offline, offlineHeadings, consoleErrors: errors, dialogs,
  }));
} finally {
  await context.close();
}
