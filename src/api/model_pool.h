// The fleet's model endpoints as the chat proxy and the OpenAI-compatible gateway reach them: which
// endpoints are pooled, how a model name is routed, how usage is read from an answer, and the one
// upstream call both doors relay.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "records/worker.h"
#include "store/store.h"

namespace ludra::api {

// Whether the coordinator calls an endpoint at this address: neither "localhost" nor
// "127.0.0.1" appears in it, and its host is not, and does not resolve to, a loopback, unspecified
// or link-local address (however it is spelled). Private fleet networks are reachable.
bool coordinatorReachable(std::string_view address);

// Lets the pool take endpoints on this machine's loopback addresses other than the two named
// above (single-machine trials and tests, whose model servers listen there). Off by default;
// start-up sets it once. Link-local addresses stay out regardless.
void AllowLoopbackEndpoints(bool on);

// An available "ollama" endpoint (provider compared ignoring case) at a reachable address.
bool InPool(const records::Endpoint& e);

// The address of the endpoint serving exactly this model for the chat proxy, "" when none: the
// first reachable one, else the last one on this machine (never a link-local one).
std::string resolveOllama(store::Store& st, std::string_view model);

// The endpoint the gateway sends a request for this model (a name or an alias) to; nullopt when
// the pool is empty or cannot be read.
std::optional<records::Endpoint> routeChatEndpoint(store::Store& st, std::string_view model);

struct ChatUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// The usage an event-stream line reports ("data: {...}" with a "usage" object whose prompt or
// completion count is above 0); nullopt for any other line.
std::optional<ChatUsage> parseUsageLine(std::string_view line);

// The usage of a whole answer body; nullopt when the body is not JSON of that shape, zero counts
// when it is but says nothing.
std::optional<ChatUsage> UsageOfAnswer(std::string_view body);

// Records a gateway call in the ledger; nothing when both counts are 0. The row is queued for the
// store's next group commit; the request's audit row, appended after the handler and before the
// answer's end goes out, waits for it, so the answer never leaves before its row is in. A failure
// to record is dropped: the answer stands.
void ledgerChat(store::Store& st, ChatUsage usage, const records::Endpoint& e);

// How a successful upstream answer is relayed: begin() once before the first byte (headers), then
// piece() for every received piece (an error ends the relay and aborts the call), finish() once
// the upstream's body has arrived whole: it sends what is still held and fails when the stream is
// not whole by its own rules, which gives the answer up.
struct StreamRelay {
  std::function<void()> begin;
  std::function<Status(std::string_view piece)> piece;
  // Once the pieces one read from the upstream brought are in: what they complete goes out.
  std::function<Status()> read;
  std::function<Status()> finish;
};

// What became of an upstream call.
struct UpstreamOutcome {
  // The status the client was answered with; 0 when the call failed before any answer (and the
  // client got 500 or 502 with the cause).
  int status = 0;
  // The upstream's whole body when it was not streamed to the client (a plain call, or a streamed
  // one that failed with an error status).
  std::string body;
  bool relayed = false;  // the 2xx body went through the StreamRelay
};

// Posts body to the endpoint at address ("<address without trailing '/'>/v1/chat/completions",
// "Content-Type: application/json", no time-out, the request's cancellation). With a relay, a 2xx
// answer streams through it as it arrives; any other status is answered as a plain call is: that
// status, "application/json" and the upstream's body, decided before the first byte goes out.
// Without a relay the whole answer is relayed that way, held until the handler returns. An
// upstream body that cannot be read whole answers 502 when nothing went out yet, and gives the
// streamed answer up (ResponseWriter::abort) when its head did.
// answer_headers go on the client's answer once the upstream has answered, not on a failure
// to reach it.
// The call connects only to an address outside this machine and its link; with local_host it may
// also reach this machine's loopback (the chat proxy's last resort), never a link-local address.
UpstreamOutcome CallUpstream(net::Request& r, net::ResponseWriter& w, std::string_view address,
                             std::string body, const StreamRelay* relay,
                             const net::Headers& answer_headers = {}, bool local_host = false);

}  // namespace ludra::api
