'use strict';
// Keeps the page's own files for a page installed on a home screen: the
// script, the style, the texts and the icons. Never the page itself (it
// carries the session's token), never anything below /api/ (the state and
// the scanned pages): those always come from the scanner.
const CACHE = 'pelorin-files-1';
const FILES = ['/app.js', '/app.css', '/texts/en.json', '/texts/zh-CN.json', '/icon-48.png', '/icon-128.png',
  '/icon-512.png', '/manifest.webmanifest'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin || !FILES.includes(url.pathname)) return;
  // The scanner's copy first, so an update shows at once; the kept one
  // when the scanner cannot be reached.
  event.respondWith(fetch(event.request).then((r) => {
    if (r.ok) {
      const copy = r.clone();
      caches.open(CACHE).then((c) => c.put(event.request, copy));
    }
    return r;
  }).catch(() => caches.match(event.request)));
});
