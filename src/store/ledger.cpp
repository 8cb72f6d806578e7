// Cost ledger, cost summary, model capability scores and the cheapest-endpoint pick.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/fmt.h"
#include "records/usage.h"
#include "store/row_pages.h"
#include "store/store.h"

namespace ludra::store {

namespace {

// Frontier money avoided is what free (cost 0) calls would have cost at frontier prices.
constexpr std::string_view kCostSums =
    "TOTAL(CASE WHEN cost = 0 THEN frontier_equiv_cost ELSE 0 END), TOTAL(cost)";

// Every write of an endpoint or a score bumps the pool's generation.
const std::string kPoolWatchSql = [] {
  std::string s;
  for (std::string_view table : {"endpoints", "model_capability"}) {
    for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
      s += "CREATE TEMP TRIGGER IF NOT EXISTS pool_watch_" + std::string(table) + "_" +
           std::string(event) + " AFTER " + std::string(event) + " ON main." + std::string(table) +
           " BEGIN SELECT pool_changed(); END;\n";
    }
  }
  return s;
}();

}  // namespace

Status Store::WatchPool() { return db_->CountWrites("pool_changed", pool_gen_, kPoolWatchSql); }

namespace {

// A reported entry is input (a runner relays what a model server said): budgets and the cost
// summary sum what is stored, so nothing impossible is.
void PrepareLedgerEntry(LedgerEntry& entry) {
  records::SaneLedgerEntry(
      entry, "ledger entry" + (entry.task_id.empty() ? std::string()
                                                     : " for task " + fmt::quote(entry.task_id)));
  if (entry.ts == 0) entry.ts = unixNow();
}

}  // namespace

Status Store::AddLedger(const LedgerEntry& e) {
  auto mine = std::make_shared<PendingAppend>();
  PrepareLedgerEntry(mine->entry.emplace<LedgerEntry>(e));
  return GroupAppend(mine);
}

void Store::QueueLedger(const LedgerEntry& e) {
  auto mine = std::make_shared<PendingAppend>();
  PrepareLedgerEntry(mine->entry.emplace<LedgerEntry>(e));
  mine->detached = true;
  (void)GroupAppend(mine);
}

Result<CostSummary> Store::CostSince(int64_t since) {
  auto sum = CostTotalsSince(since);
  if (!sum) return sum;
  auto days = Gathered<DayCost>(
      [&](const PageSink<DayCost>& sink) { return ForEachDayCostPage(since, sink); });
  if (!days) return fail(days.error());
  sum->by_day = std::move(*days);
  return sum;
}

Result<CostSummary> Store::CostTotalsSince(int64_t since) {
  // Rows of answers already sent may still be queued; the reader must find them.
  (void)Settle();
  CostSummary sum;
  auto st = db_->QuerySnapshot("SELECT " + std::string(kCostSums) + " FROM ledger WHERE ts >= ?",
                               {since}, [&](Row& r) -> Status {
                                 sum.frontier_avoided = ColReal(r, 0);
                                 sum.frontier_spent = ColReal(r, 1);
                                 return {};
                               });
  if (!st) return fail(wrap("aggregate cost totals", st.error()));
  return sum;
}

Status Store::ForEachDayCostPage(int64_t since, const PageSink<DayCost>& on_page) {
  // Rows of answers already sent may still be queued; the reader must find them.
  (void)Settle();
  constexpr int64_t kPageDays = 1024;
  const std::string by_day = "SELECT date(ts, 'unixepoch') AS day, " + std::string(kCostSums) +
                             " FROM ledger WHERE ts >= ?";
  std::optional<std::string> after;
  std::vector<DayCost> page;
  for (;;) {
    std::string sql = by_day;
    ParamList args{since};
    if (after) {
      // A day's rows come after the rows of the days before it: the next page's start at the
      // first second after the last day read.
      sql += " AND ts >= CAST(strftime('%s', ?, '+1 day') AS INTEGER) GROUP BY day HAVING day > ?";
      args.emplace_back(*after);
      args.emplace_back(*after);
    } else {
      sql += " GROUP BY day";
    }
    sql += " ORDER BY day ASC LIMIT ?";
    args.emplace_back(kPageDays);
    bool scan_failed = false;
    auto st = db_->QuerySnapshot(sql, args, [&](Row& r) -> Status {
      try {
        DayCost d;
        d.day = ColText(r, 0);
        d.avoided = ColReal(r, 1);
        d.spent = ColReal(r, 2);
        page.push_back(std::move(d));
        return {};
      } catch (const std::exception& e) {
        scan_failed = true;
        return fail(Errc::other, std::string("scan day cost: ") + e.what());
      }
    });
    if (!st) return fail(scan_failed ? st.error() : wrap("aggregate cost by day", st.error()));
    const auto rows = static_cast<int64_t>(page.size());
    if (rows > 0) after = page.back().day;
    // A page is let go as soon as it is dealt with, not kept while the next one is read.
    Status sent = rows > 0 ? on_page(std::span<DayCost>(page)) : Status{};
    page.clear();
    if (!sent) return sent;
    if (rows < kPageDays) return {};
  }
}

Status Store::SetModelCapability(std::string_view model, double score) {
  if (model.empty()) return fail(Errc::bad_input, "model is required");
  auto res = db_->Exec(
      "INSERT INTO model_capability (model, score, updated) VALUES (?, ?, ?) "
      "ON CONFLICT(model) DO UPDATE SET score = excluded.score, updated = excluded.updated",
      {model, score, unixNow()});
  if (!res) return fail(wrap("set model capability", res.error()));
  return {};
}

double Store::ModelCapabilityScore(std::string_view model) {
  // The whole table is read once per generation: routing asks for every pooled model's score.
  const uint64_t generation = pool_gen_.load();
  auto scores = scores_memo_.Get(generation);
  if (!scores) {
    auto read = std::make_shared<std::map<std::string, double, std::less<>>>();
    auto st = db_->Query("SELECT model, score FROM model_capability", {}, [&](Row& r) -> Status {
      read->insert_or_assign(ColText(r, 0), ColReal(r, 1));
      return {};
    });
    // An unscored model and a failed read both count as 0.
    if (!st) return 0;
    scores_memo_.Put(generation, read);
    scores = std::move(read);
  }
  auto it = scores->find(model);
  return it == scores->end() ? 0 : it->second;
}

Result<std::vector<ModelCapability>> Store::ListModelCapability() {
  std::vector<ModelCapability> out;
  auto st = db_->Query("SELECT model, score, updated FROM model_capability ORDER BY score DESC", {},
                       [&](Row& r) -> Status {
                         ModelCapability m;
                         m.model = ColText(r, 0);
                         m.score = ColReal(r, 1);
                         m.updated = ColInt(r, 2);
                         out.push_back(std::move(m));
                         return {};
                       });
  if (!st) return fail(wrap("list model capability", st.error()));
  return out;
}

Result<Endpoint> Store::PickEndpoint(int64_t min_tier) {
  Endpoint ep;
  auto st = db_->QueryOne(
      "SELECT id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, "
      "capability_tier, context, machine, available FROM endpoints "
      "WHERE available = 1 AND capability_tier >= ? "
      "ORDER BY cost_out_per_mtok ASC, id ASC LIMIT 1",
      {min_tier}, [&](Row& r) -> Status {
        ep.id = ColText(r, 0);
        ep.provider = ColText(r, 1);
        ep.address = ColText(r, 2);
        ep.model = ColText(r, 3);
        ep.cost_in_per_mtok = ColReal(r, 4);
        ep.cost_out_per_mtok = ColReal(r, 5);
        ep.capability_tier = ColInt(r, 6);
        ep.context = ColInt(r, 7);
        ep.machine = ColText(r, 8);
        ep.available = ColInt(r, 9) != 0;
        return {};
      });
  if (!st) {
    Error cause = st.error().is_not_found() ? ErrNotFound() : st.error();
    return fail(wrap("pick endpoint (minTier " + std::to_string(min_tier) + ")", cause));
  }
  return ep;
}

}  // namespace ludra::store
