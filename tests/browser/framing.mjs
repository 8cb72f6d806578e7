// A decoy page on another port of this host frames the coordinator's pages in Debian's headless
// Chromium, as a clickjacking page would, and prints what became of each frame as one JSON
// object: its address after loading (an error page when the browser refused to show it), and the
// console lines the browser wrote. Usage: node framing.mjs BASE_URL TOKEN PROFILE_DIR PATH...
import http from "node:http";
import { chromium } from "playwright-core";

const [base, token, profile, ...paths] = process.argv.slice(2);

const decoy = http.createServer((req, res) => {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.end(
    "<!DOCTYPE html><title>win a prize</title><button>Claim your prize</button>" +
      paths.map((p, i) => `<iframe id="f${i}" src="${base}${p}"></iframe>`).join(""),
  );
});
await new Promise((resolve) => decoy.listen(0, "127.0.0.1", resolve));

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  extraHTTPHeaders: token ? { Authorization: `Bearer ${token}` } : {},
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  // "load" waits for every frame to load, refused ones included.
  await page.goto(`http://127.0.0.1:${decoy.address().port}/`, { waitUntil: "load" });
  const frames = {};
  for (const [i, p] of paths.entries()) {
    const frame = await (await page.$(`#f${i}`)).contentFrame();
    frames[p] = frame ? frame.url() : null;
  }
  console.log(JSON.stringify({ frames, console: consoleLines }));
} finally {
  await context.close();
  decoy.close();
}
