// What every HTML page answers with so that no other site can show it inside a frame: a page of
// another port or a sibling subdomain counts as the same site to the browser, and a click on a
// framed page laid invisibly over a decoy is a request of the page's own.
#pragma once

#include "net/headers.h"

namespace ludra::net {

// "X-Frame-Options: DENY" for browsers that know only the old header, and the one
// Content-Security-Policy directive that forbids every framing ancestor; no other directive, so
// nothing the page itself loads changes.
inline void deny_framing(Headers& h) {
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", "frame-ancestors 'none'");
}

}  // namespace ludra::net
