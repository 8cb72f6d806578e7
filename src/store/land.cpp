// Per-project land policies, recorded approvals, and the land gate.
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/text.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Reads a stored lander list: blank text is an absent list; otherwise the trimmed, non-empty
// comma-separated pieces in order (a present list, empty when every piece was blank).
StrList splitCSV(std::string_view stored) {
  if (text::trim_space(stored).empty()) return {};
  auto out = StrList::Empty();
  size_t pos = 0;
  for (;;) {
    size_t comma = stored.find(',', pos);
    std::string_view piece = text::trim_space(
        stored.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string joinComma(const StrList& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

Status Store::SetLandPolicy(const LandPolicy& p) {
  if (p.project.empty()) return fail(Errc::bad_input, "project is required");
  int64_t min = p.min_approvers > 0 ? p.min_approvers : 1;
  // Entries are kept as given, neither trimmed nor checked; reading drops blank ones.
  auto res = db_->Exec(
      "INSERT INTO land_policy (project, min_approvers, allowed_landers) VALUES (?, ?, ?) "
      "ON CONFLICT(project) DO UPDATE SET min_approvers = excluded.min_approvers, "
      "allowed_landers = excluded.allowed_landers",
      {p.project, min, joinComma(p.allowed_landers)});
  if (!res) return fail(wrap("set land policy", res.error()));
  return {};
}

Result<std::optional<LandPolicy>> Store::GetLandPolicy(std::string_view project) {
  LandPolicy p;
  auto st = db_->QueryOne(
      "SELECT project, min_approvers, allowed_landers FROM land_policy WHERE project = ?",
      {project}, [&](Row& r) -> Status {
        p.project = ColText(r, 0);
        p.min_approvers = ColInt(r, 1);
        p.allowed_landers = splitCSV(ColText(r, 2));
        return {};
      });
  if (!st) {
    if (st.error().is_not_found()) return std::optional<LandPolicy>();
    return fail(wrap("get land policy", st.error()));
  }
  return std::optional<LandPolicy>(std::move(p));
}

Status Store::DeleteLandPolicy(std::string_view project) {
  // Approvals stay: they outlive the policy.
  auto res = db_->Exec("DELETE FROM land_policy WHERE project = ?", {project});
  if (!res) return fail(wrap("delete land policy", res.error()));
  return {};
}

Status Store::RecordApproval(std::string_view parent, std::string_view approver) {
  std::string_view who = approver.empty() ? std::string_view("anon") : approver;
  // The first approval of a pair keeps its time.
  auto res =
      db_->Exec("INSERT OR IGNORE INTO approval (parent_task, approver, ts) VALUES (?, ?, ?)",
                {parent, who, unixNow()});
  if (!res) return fail(wrap("record approval", res.error()));
  return {};
}

Result<int64_t> Store::CountApprovers(std::string_view parent) {
  int64_t n = 0;
  auto st = db_->Query("SELECT COUNT(*) FROM approval WHERE parent_task = ?", {parent},
                       [&](Row& r) -> Status {
                         n = ColInt(r, 0);
                         return {};
                       });
  if (!st) return fail(wrap("count approvers", st.error()));
  return n;
}

Result<LandDecision> Store::LandAllowed(std::string_view project, std::string_view parent,
                                        std::string_view principal_name,
                                        std::string_view principal_role) {
  auto policy = GetLandPolicy(project);
  if (!policy) return fail(policy.error());
  if (!*policy) return LandDecision{true, ""};
  const LandPolicy& p = **policy;

  // The lander test comes first: a refused principal hears why whatever the approvals.
  if (!p.allowed_landers.empty()) {
    bool by_name = !principal_name.empty() && Contains(p.allowed_landers, principal_name);
    bool by_role = !principal_role.empty() && Contains(p.allowed_landers, principal_role);
    if (!by_name && !by_role) {
      return LandDecision{false, "principal " + fmt::quote(principal_name) +
                                     " is not permitted to land in project " + fmt::quote(project)};
    }
  }
  auto count = CountApprovers(parent);
  if (!count) return fail(count.error());
  if (*count < p.min_approvers) {
    return LandDecision{false, "needs " + std::to_string(p.min_approvers) + " approver(s), has " +
                                   std::to_string(*count)};
  }
  return LandDecision{true, ""};
}

}  // namespace ludra::store
