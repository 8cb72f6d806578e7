// The personal board's buttons for a person who signed up, and a page of another port of the same
// host that tries to act with the signed-in administrator's cookie. In Debian's headless Chromium
// with a persistent profile and its service worker on: signs up through "/app", takes a task and
// marks it done; logs out and signs in as the administrator; opens the other page, whose script
// posts to "/accounts" and "/tasks" as a forged form would (no-cors, credentials, text/plain);
// then takes and finishes the last task as the administrator. Prints as one JSON object the
// board's headings after each step, the other page's outcome, and the dialogs and console errors.
// Usage: node board_actions.mjs BASE_URL NEW_USER NEW_PASSWORD ADMIN ADMIN_PASSWORD PROFILE_DIR
import http from "node:http";

import { chromium } from "playwright-core";

const [base, newUser, newPassword, admin, adminPassword, profile] = process.argv.slice(2);

// The other page: served from another port of the coordinator's host, so it is same-site to the
// browser (cookies go along) but not same-origin.
const forged = `<!doctype html><title>other</title><script>
const opts = (body) => ({ method: "POST", mode: "no-cors", credentials: "include",
  headers: { "Content-Type": "text/plain" }, body: JSON.stringify(body) });
Promise.allSettled([
  fetch(${JSON.stringify(base + "/accounts")},
        opts({ username: "mallory", password: "mallory-password", role: "admin" })),
  fetch(${JSON.stringify(base + "/tasks")}, opts({ brief: "forged by another page" })),
]).then((r) => { document.title = "sent " + r.map((x) => x.status).join(","); });
</script>`;
const other = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(forged);
});
await new Promise((resolve) => other.listen(0, new URL(base).hostname, resolve));
const otherUrl = `http://${new URL(base).hostname}:${other.address().port}/`;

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
    if (m.type() !== "error" || m.location().url.endsWith("/favicon.ico")) return;
    consoleErrors.push(m.text() + " (" + m.location().url + ")");
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("dialog", async (d) => { dialogs.push(d.message()); await d.dismiss(); });

  const headings = () => page.evaluate(() =>
    [...document.querySelectorAll("h1, h2")].map((h) => h.textContent.trim()));
  // A button that reloads the page on success. A refused action shows a dialog and no reload, so
  // the wait ends on whichever comes first.
  const press = async (label) => {
    const button = page.locator(`button:has-text("${label}")`).first();
    if ((await button.count()) === 0) return;
    // The waiter that loses the race is left to time out or end with the page: never unhandled.
    const loaded = page.waitForEvent("load", { timeout: 0 });
    const refused = page.waitForEvent("dialog", { timeout: 0 });
    loaded.catch(() => {});
    refused.catch(() => {});
    await button.click();
    await Promise.race([loaded, refused]);
    await page.waitForLoadState("load");
  };

  await page.goto(base + "/app", { waitUntil: "load" });
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);

  await page.fill('input[placeholder="new username"]', newUser);
  await page.fill('input[placeholder="new password (min 8 chars)"]', newPassword);
  await press("Create account & sign in");
  const signedUp = await headings();
  await press("Take");
  const afterTake = await headings();
  await press("Done");
  const afterDone = await headings();
  await press("Log out");

  await page.fill('input[placeholder="username"]', admin);
  await page.fill('input[placeholder="password"]', adminPassword);
  await press("Sign in");
  const adminSignedIn = await headings();

  const otherPage = await context.newPage();
  await otherPage.goto(otherUrl, { waitUntil: "load" });
  await otherPage.waitForFunction(() => document.title.startsWith("sent"));
  const otherTitle = await otherPage.title();
  await otherPage.close();

  await page.reload({ waitUntil: "load" });
  await press("Take");
  const adminAfterTake = await headings();
  await press("Done");
  const adminAfterDone = await headings();

  console.log(JSON.stringify({
    signedUp, afterTake, afterDone, adminSignedIn, otherUrl, otherTitle, adminAfterTake,
    adminAfterDone, dialogs, consoleErrors,
  }));
} finally {
  await context.close();
  other.close();
}
