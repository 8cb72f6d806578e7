#include "api/model_pool.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/respond.h"
#include "api/sign_on.h"
#include "base/crypto.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/peer_address.h"
#include "records/ledger.h"
#include "records/usage.h"

namespace ludra::api {

namespace {

constexpr std::string_view kAliasAuto = "auto";
constexpr std::string_view kAliasSmart = "ludra-smart";
constexpr std::string_view kAliasFast = "ludra-fast";

// Reference prices per million tokens of the frontier tier.
constexpr double kFrontierInPerMtok = 3;
constexpr double kFrontierOutPerMtok = 15;

bool IsAlias(std::string_view model) {
  return model == kAliasAuto || model == kAliasSmart || model == kAliasFast;
}

std::atomic<bool> g_loopback_endpoints{false};

bool LoopbackAllowed() { return g_loopback_endpoints.load(std::memory_order_relaxed); }

// A relay mark holds this many ids at most; a longer one has gone round too often to be honest.
constexpr size_t kMaxRelayHops = 16;

// This process's id in relay marks, drawn once.
const std::string& InstanceID() {
  static const std::string id = [] {
    auto bytes = crypto::random_bytes(12);
    return crypto::hex(bytes ? *bytes : randToken());
  }();
  return id;
}

// The ids of a mark, in order.
std::vector<std::string_view> MarkIDs(std::string_view mark) {
  std::vector<std::string_view> ids;
  for (size_t start = 0; start <= mark.size();) {
    size_t comma = mark.find(',', start);
    if (comma == std::string_view::npos) comma = mark.size();
    std::string_view id = text::trim_space(mark.substr(start, comma - start));
    if (!id.empty()) ids.push_back(id);
    start = comma + 1;
  }
  return ids;
}

std::string IncomingMark(const net::Request& r) {
  std::string mark;
  for (const std::string& v : r.headers().values(kRelayMarkHeader)) {
    if (!mark.empty()) mark += ", ";
    mark += v;
  }
  return mark;
}

// An available "ollama" endpoint, whatever its address.
bool PoolCandidate(const records::Endpoint& e) {
  return text::ascii_equal_fold(e.provider, "ollama") && e.available;
}

// The two names the pool has always left out, whatever they resolve to.
bool NamesLocalHost(std::string_view address) {
  return address.find("localhost") != std::string_view::npos ||
         address.find("127.0.0.1") != std::string_view::npos;
}

// Counts that do not decode make the usage unknown, not the answer unreadable.
struct UsageCounts {
  records::UsageCount prompt_tokens;
  records::UsageCount completion_tokens;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("prompt_tokens", &UsageCounts::prompt_tokens),
        json::field("completion_tokens", &UsageCounts::completion_tokens),
    };
  }
};

struct UsageHolder {
  json::Value usage;

  static constexpr auto json_fields() {
    return std::tuple{json::field("usage", &UsageHolder::usage)};
  }

  // The usage reported; nullopt when there is none (absent or null). A usage that is not an
  // object is unknown.
  std::optional<ChatUsage> Read() const {
    if (usage.is_null()) return std::nullopt;
    UsageCounts counts;
    if (auto st = json::read_value(usage, counts, "usage"); !st) {
      return ChatUsage{0, 0, st.error().message};
    }
    std::string unknown = !counts.prompt_tokens.unknown.empty() ? counts.prompt_tokens.unknown
                                                                : counts.completion_tokens.unknown;
    return ChatUsage{counts.prompt_tokens.value, counts.completion_tokens.value,
                     std::move(unknown)};
  }
};

// Whether text may hold a "usage" key at all: keys match ignoring case, and an escaped key can
// spell it in any way. Most stream lines carry none, and reading JSON costs more than this look.
bool MayHoldUsage(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return true;
  for (size_t i = text.find_first_of("sS"); i != std::string_view::npos && i + 4 <= text.size();
       i = text.find_first_of("sS", i + 1)) {
    if (i >= 1 && text::ascii_equal_fold(text.substr(i - 1, 5), "usage")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> UpstreamUrlProblem(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return "parse " + fmt::quote(url) + ": net/url: invalid control character in URL";
    }
  }
  return std::nullopt;
}

namespace {

bool KindAllowed(net::AddressKind kind) {
  switch (kind) {
    case net::AddressKind::outside:
      return true;
    case net::AddressKind::local_host:
      return LoopbackAllowed();
    case net::AddressKind::link_local:
      return false;
  }
  return false;
}

// What is known of address's host; a name that did not resolve is said once, by the first to see
// it.
net::HostAnswer JudgePoolAddress(std::string_view address, SteadyDuration wait) {
  net::HostAnswer a = net::JudgeUrlHost(address, wait);
  if (a.first_unresolved) {
    log::line("gateway: endpoint " + log::bounded(url::without_password(address)) +
              " passed over: its name did not resolve within " +
              std::to_string(net::kResolveDeadline.count()) + "s");
  }
  return a;
}

// Whether the rule lets a call reach address; nullopt while its name has no answer, or when it
// did not resolve.
std::optional<bool> PoolAddressAllowed(std::string_view address, SteadyDuration wait) {
  net::HostAnswer a = JudgePoolAddress(address, wait);
  if (a.state != net::HostAnswer::State::known) return std::nullopt;
  return KindAllowed(a.kind);
}

// Why no endpoint can be called, as the doors' answers and their logs say it.
enum class EmptyPoolReason {
  none,
  no_endpoints,
  not_ollama,
  unavailable,
  on_this_machine,
  names_local_host
};

// The reason a door's log said last: said again only once it changed, or a call found an
// endpoint.
using SaidReason = std::atomic<EmptyPoolReason>;
SaidReason g_gateway_said{EmptyPoolReason::none};
SaidReason g_proxy_said{EmptyPoolReason::none};

// A call found an endpoint: an empty pool's reason is worth saying again when it comes back.
void PoolServedAgain(SaidReason& said) {
  if (said.load(std::memory_order_relaxed) != EmptyPoolReason::none) {
    said.store(EmptyPoolReason::none, std::memory_order_relaxed);
  }
}

// Why none of endpoints can be called: none registered, none of Ollama, none available, or every
// candidate on this machine (names_stay_out: the gateway, which never calls the two names);
// none otherwise (one elsewhere that is unknown or unreachable for another reason).
EmptyPoolReason WhyNoneCallable(const std::vector<records::Endpoint>& endpoints,
                                bool names_stay_out) {
  if (endpoints.empty()) return EmptyPoolReason::no_endpoints;
  bool ollama = false;
  bool any = false;
  bool all_named = true;
  for (const records::Endpoint& e : endpoints) {
    if (!text::ascii_equal_fold(e.provider, "ollama")) continue;
    ollama = true;
    if (!PoolCandidate(e)) continue;
    any = true;
    if (names_stay_out && NamesLocalHost(e.address)) continue;
    all_named = false;
    net::HostAnswer a = JudgePoolAddress(e.address, {});
    if (a.state != net::HostAnswer::State::known || a.kind != net::AddressKind::local_host) {
      return EmptyPoolReason::none;
    }
  }
  if (!ollama) return EmptyPoolReason::not_ollama;
  if (!any) return EmptyPoolReason::unavailable;
  // The two names stay out of the pool whatever the option says; other addresses of this machine
  // need it.
  if (names_stay_out && all_named) return EmptyPoolReason::names_local_host;
  return LoopbackAllowed() ? EmptyPoolReason::none : EmptyPoolReason::on_this_machine;
}

enum class Door { gateway, chat_proxy };

// What follows a door's refusal for why: "" for none, else ": " and the reason.
std::string ReasonText(EmptyPoolReason why, Door door) {
  const std::string d = door == Door::gateway ? "the gateway" : "the chat proxy";
  switch (why) {
    case EmptyPoolReason::none:
      return "";
    case EmptyPoolReason::no_endpoints:
      return door == Door::gateway
                 ? ": no model endpoint is registered (runners register theirs when they start; "
                   "ludra endpoints lists them)"
                 : ": no endpoint of this model is registered (ludra endpoints lists those that "
                   "are)";
    case EmptyPoolReason::not_ollama:
      return ": its only endpoints have a provider other than \"ollama\", and " + d +
             (door == Door::gateway ? " pools" : " calls") + " Ollama endpoints only";
    case EmptyPoolReason::unavailable:
      return ": its only Ollama endpoints are marked unavailable (their runner found its model "
             "server down)";
    case EmptyPoolReason::on_this_machine:
      return ": its only endpoints are on this machine, which " + d +
             " calls only when the coordinator is started with -allow-loopback-endpoints";
    case EmptyPoolReason::names_local_host:
      return ": its only endpoints name \"localhost\" or \"127.0.0.1\", which " + d +
             " never calls; on a single machine, register the model server at another address "
             "of this machine and start the coordinator with -allow-loopback-endpoints";
  }
  return "";
}

// answer, and in the log under prefix when its reason was not the last one said there.
std::string SayOnce(SaidReason& said, EmptyPoolReason why, std::string_view prefix,
                    std::string answer) {
  if (said.exchange(why) != why && why != EmptyPoolReason::none) {
    log::line(std::string(prefix) + answer);
  }
  return answer;
}

// The names of the endpoints one call may choose: all asked for first, then each waited for up
// to one shared deadline, so that many new names cost a call one resolution's time, not the sum.
class CallJudge {
 public:
  void Ahead(const records::Endpoint& e) { net::ResolveAhead(e.address); }
  SteadyDuration Left() const {
    return std::max(SteadyDuration::zero(), until_ - std::chrono::steady_clock::now());
  }

 private:
  std::chrono::steady_clock::time_point until_ =
      std::chrono::steady_clock::now() + net::kResolveDeadline;
};

}  // namespace

bool UpstreamAddressAllowed(std::string_view address) {
  return KindAllowed(net::UrlHostKind(address));
}

bool coordinatorReachable(std::string_view address, SteadyDuration wait) {
  return !NamesLocalHost(address) && PoolAddressAllowed(address, wait).value_or(false);
}

void AllowLoopbackEndpoints(bool on) { g_loopback_endpoints.store(on, std::memory_order_relaxed); }

bool LoopbackEndpointsAllowed() { return LoopbackAllowed(); }

bool CameBackToThis(const net::Request& r) {
  std::string mark = IncomingMark(r);
  std::vector<std::string_view> ids = MarkIDs(mark);
  if (ids.size() >= kMaxRelayHops) return true;
  return std::find(ids.begin(), ids.end(), InstanceID()) != ids.end();
}

void RefuseReturnedCall(net::ResponseWriter& w) {
  writeError(w, 508, "endpoint leads back to this coordinator");
}

std::string RelayMark(const net::Request& r) {
  std::string mark = IncomingMark(r);
  if (!mark.empty()) mark += ", ";
  return mark + InstanceID();
}

std::function<bool(const sockaddr* peer)> UpstreamPeerRule() {
  return [local_host = LoopbackAllowed()](const sockaddr* peer) {
    net::AddressKind kind = net::KindOf(peer);
    return kind == net::AddressKind::outside ||
           (local_host && kind == net::AddressKind::local_host);
  };
}

bool InPool(const records::Endpoint& e, SteadyDuration wait) {
  return PoolCandidate(e) && coordinatorReachable(e.address, wait);
}

std::string resolveOllama(store::Store& st, std::string_view model) {
  auto endpoints = st.ListEndpoints();
  if (!endpoints) return "";
  auto serves = [model](const records::Endpoint& e) {
    return PoolCandidate(e) && e.model == model;
  };
  CallJudge judge;
  for (const records::Endpoint& e : *endpoints) {
    if (serves(e)) judge.Ahead(e);
  }
  std::string fallback;
  for (const records::Endpoint& e : *endpoints) {
    if (!serves(e)) continue;
    std::optional<bool> allowed = PoolAddressAllowed(e.address, judge.Left());
    if (!allowed || !*allowed) continue;
    if (!NamesLocalHost(e.address)) {
      PoolServedAgain(g_proxy_said);
      return e.address;
    }
    // A last resort only by the gateway's own rule: one that merely names the local host, or a
    // model server on this machine the operator allowed.
    fallback = e.address;
  }
  if (!fallback.empty()) PoolServedAgain(g_proxy_said);
  return fallback;
}

std::optional<records::Endpoint> routeChatEndpoint(store::Store& st, std::string_view model) {
  auto endpoints = st.ListEndpoints();
  if (!endpoints) return std::nullopt;
  bool concrete = !model.empty() && !IsAlias(model);
  CallJudge judge;
  // The first pooled endpoint of a named model wins: the others need no judging.
  if (concrete) {
    for (const records::Endpoint& e : *endpoints) {
      if (PoolCandidate(e) && e.model == model) judge.Ahead(e);
    }
    for (const records::Endpoint& e : *endpoints) {
      if (PoolCandidate(e) && e.model == model && InPool(e, judge.Left())) {
        PoolServedAgain(g_gateway_said);
        return e;
      }
    }
  }
  for (const records::Endpoint& e : *endpoints) {
    if (PoolCandidate(e)) judge.Ahead(e);
  }
  std::vector<const records::Endpoint*> pool;
  for (const records::Endpoint& e : *endpoints) {
    if (InPool(e, judge.Left())) pool.push_back(&e);
  }
  if (pool.empty()) return std::nullopt;
  PoolServedAgain(g_gateway_said);

  std::vector<double> scores;
  scores.reserve(pool.size());
  for (const records::Endpoint* e : pool) scores.push_back(st.ModelCapabilityScore(e->model));

  size_t best = 0;
  for (size_t i = 1; i < pool.size(); ++i) {
    double price = pool[i]->cost_out_per_mtok;
    double best_price = pool[best]->cost_out_per_mtok;
    bool better =
        model == kAliasFast
            ? price < best_price || (price == best_price && scores[i] > scores[best])
            : scores[i] > scores[best] || (scores[i] == scores[best] && price < best_price);
    if (better) best = i;
  }
  return *pool[best];
}

std::string EmptyPoolAnswer(store::Store& st) {
  auto endpoints = st.ListEndpoints();
  const EmptyPoolReason why =
      endpoints ? WhyNoneCallable(*endpoints, /*names_stay_out=*/true) : EmptyPoolReason::none;
  return SayOnce(g_gateway_said, why,
                 "gateway: ", "no reachable model in the pool" + ReasonText(why, Door::gateway));
}

std::string NoEndpointAnswer(store::Store& st, std::string_view model) {
  auto endpoints = st.ListEndpoints();
  EmptyPoolReason why = EmptyPoolReason::none;
  if (endpoints) {
    std::erase_if(*endpoints, [model](const records::Endpoint& e) { return e.model != model; });
    why = WhyNoneCallable(*endpoints, /*names_stay_out=*/false);
  }
  return SayOnce(g_proxy_said, why, "chat proxy: ",
                 "no reachable endpoint serves model " + QuotedInput(model) +
                     ReasonText(why, Door::chat_proxy));
}

namespace {

// The most values read from an answer's "usage": a few counts and their details. The rest of the
// answer is checked but never built.
constexpr size_t kMaxUsageValues = 1000;

// The reader's reason, quoted no further than this: it may quote the answer.
constexpr size_t kMaxReasonBytes = 200;

ChatUsage UnreadableUsage(const Error& why) {
  return ChatUsage{0, 0,
                   "usage unreadable: " + fmt::cut_bytes(why.message, kMaxReasonBytes, "...")};
}

// The data of a stream line that may report usage, or nullopt.
std::optional<std::string_view> UsageLineData(std::string_view line) {
  line = text::trim_space(line);
  if (!line.starts_with("data:")) return std::nullopt;
  line = text::trim_space(line.substr(5));
  if (line.empty() || line == "[DONE]" || !MayHoldUsage(line)) return std::nullopt;
  return line;
}

}  // namespace

bool MayReportUsage(std::string_view line) { return UsageLineData(line).has_value(); }

std::optional<ChatUsage> parseUsageLine(std::string_view line) {
  auto data = UsageLineData(line);
  if (!data) return std::nullopt;
  UsageHolder holder;
  if (auto st = json::decode_whole(*data, holder, kMaxUsageValues); !st) {
    return UnreadableUsage(st.error());
  }
  auto usage = holder.Read();
  if (!usage) return std::nullopt;
  if (usage->unknown.empty() && usage->prompt_tokens <= 0 && usage->completion_tokens <= 0) {
    return std::nullopt;
  }
  return usage;
}

std::optional<ChatUsage> UsageOfAnswer(std::string_view body) {
  if (text::trim_space(body).empty()) return std::nullopt;
  UsageHolder holder;
  if (auto st = json::decode_whole(body, holder, kMaxUsageValues); !st) {
    return UnreadableUsage(st.error());
  }
  return holder.Read().value_or(ChatUsage{});
}

void ledgerChat(store::Store& st, ChatUsage usage, const records::Endpoint& e) {
  const std::string source = "gateway usage from endpoint " + e.id;
  const records::CallUsage reported = records::SaneCallUsage({usage.prompt_tokens, usage.unknown},
                                                             {usage.completion_tokens, {}}, source);
  const records::TokenUsage& sane = reported.counts;
  // Unknown usage is still a call: its row stands, at 0.
  if (!reported.unknown && sane.in == 0 && sane.out == 0) return;
  records::LedgerEntry entry;
  entry.endpoint_id = e.id;
  entry.stage = "api-chat";
  entry.tokens_in = sane.in;
  entry.tokens_out = sane.out;
  entry.cost = records::UsageCost(sane, e.cost_in_per_mtok, e.cost_out_per_mtok, source);
  entry.frontier_equiv_cost =
      records::UsageCost(sane, kFrontierInPerMtok, kFrontierOutPerMtok, source);
  // Joins the next group commit without waiting for it here: the request's audit row, appended
  // after the handler and before the answer's end leaves, returns only once this row is in too.
  st.QueueLedger(entry);
}

}  // namespace ludra::api
