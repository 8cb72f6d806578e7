// The installed app's service worker: keeps the app shell so that the board opens without a
// network, and leaves every other request to the browser.
const CACHE = "ludra-v1";
const SHELL = ["/app", "/manifest.webmanifest", "/icon-192.png", "/icon-512.png"];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .then(() => self.skipWaiting())
  );
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim())
  );
});

self.addEventListener("fetch", (event) => {
  const req = event.request;
  if (req.method !== "GET") return;
  if (req.mode === "navigate") {
    event.respondWith(caches.match("/app").then((hit) => hit || fetch(req)));
    return;
  }
  const path = new URL(req.url).pathname;
  if (SHELL.includes(path)) {
    event.respondWith(caches.match(path).then((hit) => hit || fetch(req)));
  }
});
