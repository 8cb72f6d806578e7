// The installed app's service worker. Pages always come from the network, since they change with
// the person signed in and with every action; only when the network fails does a navigation get
// the signed-out app page kept at install. The app's static files are kept and served from the
// cache. Nothing else is ever stored.
const CACHE = "ludra-v2";
const OFFLINE_PAGE = "/app";
const STATIC = ["/manifest.webmanifest", "/icon-192.png", "/icon-512.png"];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches.open(CACHE)
      .then((cache) => Promise.all([
        cache.addAll(STATIC),
        // Without the visitor's cookie: the kept page must hold nobody's board.
        fetch(OFFLINE_PAGE, { credentials: "omit" }).then((res) => {
          if (!res.ok) throw new Error("offline page: " + res.status);
          return cache.put(OFFLINE_PAGE, res);
        }),
      ]))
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
    event.respondWith(
      fetch(req).catch(() =>
        caches.match(OFFLINE_PAGE).then((hit) => hit || Response.error()))
    );
    return;
  }
  const url = new URL(req.url);
  if (url.origin === self.location.origin && STATIC.includes(url.pathname)) {
    event.respondWith(caches.match(url.pathname).then((hit) => hit || fetch(req)));
  }
});
