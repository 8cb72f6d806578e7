// The fleet's model endpoints as the chat proxy and the OpenAI-compatible gateway reach them: which
// endpoints are pooled, how a model name is routed, how usage is read from an answer, and the one
// upstream call both doors relay.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "net/headers.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "records/worker.h"
#include "store/store.h"

namespace ludra::api {

// Whether the host of this address may be called by the rule every upstream call follows: one
// outside this machine, or on it (loopback, unspecified or one of its interfaces' addresses) when
// loopback endpoints are allowed, never a link-local one, however it is spelled.
bool UpstreamAddressAllowed(std::string_view address);

// Whether the coordinator calls an endpoint at this address: neither "localhost" nor
// "127.0.0.1" appears in it, and its host is not, and does not resolve to, an address of this
// machine (loopback, unspecified or one of its interfaces') or a link-local one (however it is
// spelled). Private fleet networks are reachable. A name is judged by its kept answer, waiting
// for one at most wait (never past its resolution's deadline); a name with no answer, or one
// that did not resolve, is not reachable (said once in the log).
bool coordinatorReachable(std::string_view address, SteadyDuration wait = {});

// Lets the pool take endpoints on this machine's addresses other than the two named above
// (single-machine trials and tests, whose model servers listen there), and the chat proxy fall
// back to those two. Off by default; start-up sets it once. Link-local addresses stay out
// regardless.
void AllowLoopbackEndpoints(bool on);
bool LoopbackEndpointsAllowed();

// An available "ollama" endpoint (provider compared ignoring case) at a reachable address, judged
// by coordinatorReachable (the lists of models wait on no resolver: wait zero).
bool InPool(const records::Endpoint& e, SteadyDuration wait = {});

// The address of the endpoint serving exactly this model for the chat proxy, "" when none: the
// first reachable one, else the last one whose address only names the local host ("localhost",
// "127.0.0.1") while its host is outside, or is on this machine when loopback endpoints are
// allowed (never a link-local one). Only the endpoints of the model are judged; the names among
// them that have no answer yet are resolved together, and the call waits for them no longer
// than net::kResolveDeadline.
std::string resolveOllama(store::Store& st, std::string_view model);

// The endpoint the gateway sends a request for this model (a name or an alias) to; nullopt when
// the pool is empty or cannot be read. A model some pooled endpoint serves is routed without
// judging the others; names are waited for as by resolveOllama.
std::optional<records::Endpoint> routeChatEndpoint(store::Store& st, std::string_view model);

// The gateway's answer when routeChatEndpoint finds no endpoint: "no reachable model in the
// pool", and why when the endpoints say it (none registered, none of Ollama, none available, or
// every one the pool could take on this machine); the reason is said once in the log, and again
// only after it changed or a call found an endpoint.
std::string EmptyPoolAnswer(store::Store& st);

// The chat proxy's answer when resolveOllama finds no address for model: "no reachable endpoint
// serves model" and the name, and why as EmptyPoolAnswer says it, judged on the endpoints of
// that model (the two local names count as this machine's addresses here).
std::string NoEndpointAnswer(store::Store& st, std::string_view model);

struct ChatUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::string unknown;  // why the usage is unknown (a count that does not decode); empty if known
};

// Whether an event-stream line may report usage ("data: " and text that may hold a "usage"
// key): a look that reads no JSON.
bool MayReportUsage(std::string_view line);

// The usage an event-stream line reports ("data: {...}" with a "usage" object whose prompt or
// completion count is above 0, or which is unknown); nullopt for any other line. A line that may
// report usage but does not read as JSON (a number out of range anywhere in it, more values than
// the reader builds for usage) reports unknown usage: the call was made all the same.
std::optional<ChatUsage> parseUsageLine(std::string_view line);

// The usage of a whole answer body: zero counts when it says nothing, unknown when it cannot be
// read (not JSON, a number out of range anywhere in it, a usage past the reader's budget);
// nullopt only for an empty body.
std::optional<ChatUsage> UsageOfAnswer(std::string_view body);

// Records a gateway call in the ledger, its counts made sane first (records::SaneCallUsage);
// nothing when both are then 0, unless the usage was unknown (logged, and a row of 0 recorded).
// The row is queued for the
// store's next group commit: a plain call's audit row, appended on the same thread after the
// handler and before the answer goes out, waits for it; a streamed call queues its audit row after
// it (RelayStream) and ends its answer once that is committed. A failure to record is dropped:
// the answer stands.
void ledgerChat(store::Store& st, ChatUsage usage, const records::Endpoint& e);

// A plain answer, and a failed stream's error body, are held whole before they are relayed: an
// endpoint that sends more than this gives no answer. Far past any completion; it keeps one
// broken or hostile endpoint from filling the coordinator's memory. A successful stream is relayed
// as it comes and held only a line at a time.
inline constexpr size_t kMaxHeldAnswerBytes = 16 << 20;

// Why the request to url cannot even be built (a control character in the address), or nullopt.
std::optional<std::string> UpstreamUrlProblem(std::string_view url);

// The rule an upstream call's connection is held to (net::ClientRequest::allow_peer): addresses
// outside this machine and its link, and this machine's own only where loopback endpoints are
// allowed.
std::function<bool(const sockaddr* peer)> UpstreamPeerRule();

// The header that marks a relayed call with the coordinators it has passed through, each named by
// an id drawn at its start, the last one last. A call that comes back to a coordinator it has
// passed (an endpoint naming the coordinator itself, or two coordinators naming each other) is
// refused there on entry, so it never multiplies into connections to itself.
inline constexpr std::string_view kRelayMarkHeader = "X-Ludra-Relayed-By";

// Whether r was relayed by this coordinator before: its mark names this process.
bool CameBackToThis(const net::Request& r);

// The mark an upstream call carries: the one r came with, then this process's id.
std::string RelayMark(const net::Request& r);

// The answer to a call that came back (508), before anything else is read or called.
void RefuseReturnedCall(net::ResponseWriter& w);

}  // namespace ludra::api
