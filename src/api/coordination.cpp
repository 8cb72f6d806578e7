// Coordination between workers, agent sessions and people: advisory path claims, project facts,
// directed messages and the registry of hosts' recurring jobs.
#include <string>
#include <string_view>
#include <tuple>

#include "api/handler.h"
#include "api/respond.h"
#include "base/fmt.h"
#include "base/text.h"
#include "records/auth.h"
#include "records/wire.h"

namespace ludra::api {

namespace {

// The {"value": ...} body that getFacts answers with when a single key is asked for.
struct ValueAnswer {
  std::string value;

  static constexpr auto json_fields() {
    return std::tuple{json::field("value", &ValueAnswer::value)};
  }
};

}  // namespace

// Writes the error answer itself, so a caller must return as soon as this gives false: 500 when
// the registrant lookup in MayActAs fails, 403 when the principal may not speak as name.
bool CheckActingAs(const Settings& cfg, const net::Request& r, net::ResponseWriter& w,
                   std::string_view name) {
  auto may = MayActAs(cfg, r, name);
  if (!may) {
    writeError(w, 500, may.error().message);
    return false;
  }
  if (!*may) {
    writeError(w, 403, "forbidden: may not act as " + fmt::quote(name));
    return false;
  }
  return true;
}

// A user is itself: its own name, or a worker (by id or name) that it registered. Agent sessions
// register through runner tokens under names of their own choosing and then speak as the worker's
// id or name, which nothing ties to the token: a runner may therefore act as itself or any
// registered worker, not as a stranger.
Result<bool> MayActAs(const Settings& cfg, const net::Request& r, std::string_view name) {
  // With authentication off, every caller may act as any name.
  if (!cfg.auth) return true;
  records::Principal who = PrincipalFrom(r);
  // Admins may act as anyone, and any principal as its own name, both without a store lookup.
  if (records::RoleAtLeast(who.role, "admin") || name == who.name) return true;
  auto registrants = store(r).WorkerRegistrants(name);
  if (!registrants) return std::unexpected(registrants.error());
  // A runner (or any role at least runner that is not admin) is allowed whenever the name has at
  // least one registrant, whoever registered it; a name with none gives false.
  if (records::RoleAtLeast(who.role, "runner")) return !registrants->empty();
  const std::string party = PartyOf(who);
  // Any other principal needs its party among the registrants; an empty party never matches, even
  // an empty registrant.
  for (const std::string& by : *registrants) {
    if (!party.empty() && by == party) return true;
  }
  return false;
}

void createClaim(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::Claim claim;
  // A body that does not parse is answered 400 before any acting check; the worker named in the
  // body is what the check then judges.
  if (auto rd = readJSON(r, claim); !rd) return writeError(w, 400, rd.error().message);
  if (!CheckActingAs(cfg, r, w, claim.worker)) return;
  auto id = store(r).CreateClaim(claim);
  if (!id) return writeError(w, 500, id.error().message);
  writeJSON(w, 200, records::IdAnswer{*id});
}

void listClaims(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  const std::string project = r.query("project");
  writeJSONPages<records::Claim>(
      r, w, [&](const auto& sink) { return s.ForEachClaimPage(project, sink); });
}

void releaseClaim(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  // The worker comes from the query, not the body; an empty one is refused with 400 before the
  // acting check runs.
  std::string worker = r.query("worker");
  if (worker.empty()) return writeError(w, 400, "missing worker");
  if (!CheckActingAs(cfg, r, w, worker)) return;
  writeNoContentOr404(w, store(r).ReleaseClaim(PathValue(r, "id"), worker));
}

void setFact(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::Fact fact;
  if (auto rd = readJSON(r, fact); !rd) return writeError(w, 400, rd.error().message);
  // No acting check here: any caller that reaches this route may set a fact for any project.
  // Success answers 204 with no body.
  if (auto st = store(r).SetFact(fact.project, fact.key, fact.value); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

void getFacts(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  std::string key = r.query("key");
  // Without a key, every fact of the project is listed in pages; with one, the single value is
  // answered, 404 when the store reports it not found and 500 on any other failure.
  if (key.empty()) {
    const std::string project = r.query("project");
    return writeJSONPages<records::Fact>(
        r, w, [&](const auto& sink) { return s.ForEachFactPage(project, sink); });
  }
  auto value = s.GetFact(r.query("project"), key);
  if (!value) {
    if (value.error().is_not_found()) return writeError(w, 404, "fact not found");
    return writeError(w, 500, value.error().message);
  }
  writeJSON(w, 200, ValueAnswer{*value});
}

void sendMessage(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  records::Message message;
  if (auto rd = readJSON(r, message); !rd) return writeError(w, 400, rd.error().message);
  // Only the sender is checked against the caller; the recipient is taken as written.
  if (!CheckActingAs(cfg, r, w, message.sender)) return;
  auto id = store(r).SendMessage(message);
  if (!id) return writeError(w, 500, id.error().message);
  writeJSON(w, 200, records::IdAnswer{*id});
}

void listMessages(const Settings&, net::Request& r, net::ResponseWriter& w) {
  // A missing or unparsable "unacked" counts as false, so the whole inbox is listed.
  bool unacked_only = text::parse_bool(r.query("unacked")).value_or(false);
  store::Store& s = store(r);
  const std::string project = r.query("project"), to = r.query("to");
  writeJSONPages<records::Message>(
      r, w, [&](const auto& sink) { return s.ForEachInboxPage(project, to, unacked_only, sink); });
}

void ackMessage(const Settings&, net::Request& r, net::ResponseWriter& w) {
  // No acting check: any caller that reaches this route may acknowledge any message by id.
  writeNoContentOr404(w, store(r).AckMessage(PathValue(r, "id")));
}

void setJob(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::Job job;
  if (auto rd = readJSON(r, job); !rd) return writeError(w, 400, rd.error().message);
  // Like setFact: no acting check, 500 on a store failure, 204 on success.
  if (auto st = store(r).SetJob(job); !st) return writeError(w, 500, st.error().message);
  w.set_status(204);
}

void listJobs(const Settings&, net::Request& r, net::ResponseWriter& w) {
  store::Store& s = store(r);
  const std::string host = r.query("host"), project = r.query("project");
  writeJSONPages<records::Job>(
      r, w, [&](const auto& sink) { return s.ForEachJobPage(host, project, sink); });
}

void deleteJob(const Settings&, net::Request& r, net::ResponseWriter& w) {
  writeNoContentOr404(w, store(r).DeleteJob(PathValue(r, "name")));
}

}  // namespace ludra::api
