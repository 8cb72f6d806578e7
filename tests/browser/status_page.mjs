// Loads the coordinator's status page in Debian's headless Chromium, saves a screenshot, and
// prints what a person sees as one JSON object: the title, the summary line, each section's
// heading and cell texts, the scripts in the document and the dialogs any script opened.
// Usage: node status_page.mjs URL TOKEN SCREENSHOT PROFILE_DIR
import { chromium } from "playwright-core";

const [url, token, screenshot, profile] = process.argv.slice(2);

// A persistent profile: an off-the-record context reports the page as not installable.
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  extraHTTPHeaders: token ? { Authorization: `Bearer ${token}` } : {},
  viewport: { width: 1100, height: 720 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const dialogs = [];
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  const response = await page.goto(url, { waitUntil: "load" });
  const seen = await page.evaluate(() => {
    const sections = {};
    for (const h of document.querySelectorAll("h2")) {
      const rows = [...h.nextElementSibling.querySelectorAll("tr")].slice(1);
      sections[h.id] = {
        heading: h.textContent,
        rows: rows.map((tr) => [...tr.cells].map((td) => td.textContent)),
      };
    }
    return {
      title: document.title,
      summary: document.querySelector("h1").textContent,
      sections,
      scripts: document.scripts.length,
      background: getComputedStyle(document.body).backgroundColor,
    };
  });
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(JSON.stringify({ status: response.status(), dialogs, ...seen }));
} finally {
  await context.close();
}
