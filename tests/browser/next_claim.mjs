// A page on another port of the coordinator's host (the same site to the browser, so the session
// cookie rides along) shows five images whose addresses are "/next?worker=ID", while an
// administrator is signed in, in Debian's headless Chromium. Prints as one JSON object the
// sign-in's status and how many "/next" requests the browser sent.
// Usage: node next_claim.mjs BASE_URL ADMIN ADMIN_PASSWORD WORKER_ID PROFILE_DIR
import http from "node:http";

import { chromium } from "playwright-core";

const [base, admin, adminPassword, worker, profile] = process.argv.slice(2);

const src = `${base}/next?worker=${encodeURIComponent(worker)}`;
const other = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end("<!doctype html><title>cute cats</title>" +
    [1, 2, 3, 4, 5].map((i) => `<img src="${src}&n=${i}">`).join(""));
});
await new Promise((resolve) => other.listen(0, new URL(base).hostname, resolve));
const otherUrl = `http://${new URL(base).hostname}:${other.address().port}/`;

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  // Signs in as the board's form does: the session cookie lands in the browser's jar.
  await page.goto(base + "/app", { waitUntil: "load" });
  const signedIn = await page.evaluate(async ([u, p]) => {
    const r = await fetch("/login", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: u, password: p }) });
    return r.status;
  }, [admin, adminPassword]);

  // The answers never reach the page's events, nor do the headers the browser added (it blocks an
  // image's cross-origin answer that is no image): what counts is what the coordinator did.
  let sent = 0;
  const page2 = await context.newPage();
  page2.on("request", (r) => {
    if (r.url().startsWith(base + "/next")) sent += 1;
  });
  await page2.goto(otherUrl, { waitUntil: "load" });
  await page2.waitForFunction(() => [...document.images].every((i) => i.complete));
  console.log(JSON.stringify({ signedIn, otherUrl, sent }));
} finally {
  await context.close();
  other.close();
}
