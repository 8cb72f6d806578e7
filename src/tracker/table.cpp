/*
 * Adapts a Row to the Provider interface. Search runs the optional check, then base, then the
 * row's search builder. It sends the request, checks that the list_key member (or the whole
 * answer) is a list, and passes the whole answer to items. AddComment and SetStatus skip check and
 * build their one request from base plus the row's builder. Send turns the row's auth into a hook,
 * or an empty hook when auth is null, and hands everything to httpJSON. DoneWord separately
 * decides whether a status word means finished.
 */
#include "tracker/table.h"

#include "base/text.h"

namespace ludra::tracker {

namespace {

class TableProvider final : public Provider {
 public:
  // The row is copied, so the provider keeps no reference to the caller's Row.
  explicit TableProvider(const Row& row) : row_(row) {}

  std::string_view Name() const override { return row_.name; }

  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    // Only Search runs check. Comment and status calls proceed without it.
    if (row_.check) {
      if (auto st = row_.check(cfg); !st) return std::unexpected(st.error());
    }
    auto base = row_.base(cfg);
    if (!base) return std::unexpected(base.error());
    auto call = row_.search(cfg, *base);
    if (!call) return std::unexpected(call.error());
    json::Value answer;
    if (auto st = Send(std::move(stop), cfg, *call, &answer); !st) {
      return std::unexpected(st.error());
    }
    // list_key only picks what gets validated. items still receives the whole answer.
    const json::Value& list = row_.list_key.empty() ? answer : At(answer, row_.list_key);
    if (auto st = ExpectList(row_.name, list); !st) return std::unexpected(st.error());
    return row_.items(answer);
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    auto base = row_.base(cfg);
    if (!base) return std::unexpected(base.error());
    auto call = row_.comment(cfg, *base, id, text);
    if (!call) return std::unexpected(call.error());
    return Send(std::move(stop), cfg, *call, nullptr);
  }

  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    auto base = row_.base(cfg);
    if (!base) return std::unexpected(base.error());
    auto call = row_.status(cfg, *base, id, status);
    if (!call) return std::unexpected(call.error());
    return Send(std::move(stop), cfg, *call, nullptr);
  }

 private:
  Status Send(std::stop_token stop, const Config& cfg, const Call& call, json::Value* dest) const {
    AuthHook hook = row_.auth ? row_.auth(cfg) : AuthHook{};
    // A call without a body passes nullptr, so no JSON body is sent.
    return httpJSON(std::move(stop), call.method, call.url, call.body ? &*call.body : nullptr, dest,
                    hook);
  }

  Row row_;
};

}  // namespace

std::unique_ptr<Provider> MakeTableProvider(const Row& row) {
  return std::make_unique<TableProvider>(row);
}

bool DoneWord(const Config& cfg, std::string_view word) {
  // The configured done status is tested first. If status_done and status_start are both "Done",
  // then "Done" counts as done.
  if (!cfg.status_done.empty() && word == cfg.status_done) return true;
  // The start status blocks the default words: with status_start "done", the word "done" returns
  // false.
  if (!cfg.status_start.empty() && word == cfg.status_start) return false;
  std::string lower = text::ascii_lower(word);
  // Fallback words are compared case-insensitively: "CLOSED" gives true and "resolved" gives
  // false.
  return lower == "closed" || lower == "close" || lower == "done";
}

}  // namespace ludra::tracker
