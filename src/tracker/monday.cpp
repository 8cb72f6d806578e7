// monday board items over GraphQL, through a poster of its own with a client per call. Board and
// item ids go into the query text bare, so they must be digits.
#include <chrono>

#include "base/text.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker {

namespace {

using json::Value;

// Returns true only for a non-empty run of ASCII '0' to '9'. So "123" passes, while "", "-1", "
// 12" and "1e3" fail. These ids go into the query bare, so this is the only check on them.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The path is fixed: endpoint, then POST with the raw token and a fixed API-Version header, then
// the status check, then parsing. Next come the object check and the errors array; only then is
// data copied into dest.
Status mondayGQL(std::stop_token stop, std::string_view query, Value* dest, const Config& cfg) {
  auto endpoint = BaseOf("monday", cfg.base_url, "https://api.monday.com/v2", false);
  if (!endpoint) return std::unexpected(endpoint.error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = *endpoint;
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxAnswerBytes;
  req.headers.set("Authorization", cfg.token);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("API-Version", "2024-01");
  // The whole query travels as the one field of {"query": ...}.
  req.body = jsonBody(Value{{"query", std::string(query)}});
  // A new HttpClient with a 30-second limit is built for each call, so no connection state carries
  // over between calls.
  const net::HttpClient client(std::chrono::seconds(30));
  auto resp = client.send(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return fail(Errc::upstream,
                "monday: status " + std::to_string(resp->status) + ": " + snippet(resp->body));
  }
  auto envelope = json::parse(resp->body);
  if (!envelope) return fail(wrap("monday: decode", envelope.error()));
  // A JSON answer that is an array or scalar is rejected before any field is read.
  if (!envelope->is_object()) {
    return fail(Errc::upstream, "monday: decode: the answer is no JSON object");
  }
  const Value& errors = Elements(At(*envelope, "errors"));
  // A 2xx answer that carries errors still fails. Only the first error's message is reported, even
  // when there are several.
  if (!errors.empty()) return fail(Errc::upstream, "monday: " + Text(errors[0], "message"));
  // When no dest is wanted, as for both mutations, data is never looked at, so only the status and
  // errors checks decide success.
  if (!dest) return {};
  const Value& data = At(*envelope, "data");
  // A null data fails with this fixed message.
  if (data.is_null()) return fail(Errc::upstream, "unexpected end of JSON input");
  *dest = data;
  return {};
}

Result<std::string> BoardId(const Config& cfg) {
  // The query is trimmed first, so " 12345 " gives "12345". "12a" passes the empty check and then
  // fails the digits check.
  std::string board(text::trim_space(cfg.query));
  if (board.empty()) return fail(Errc::bad_input, "monday: query must be the board id");
  if (!Digits(board)) return fail(Errc::bad_input, "monday: board id must be digits");
  return board;
}

Status CheckItem(std::string_view id) {
  if (!Digits(id)) return fail(Errc::bad_input, "monday: item id must be digits");
  return {};
}

class MondayProvider final : public Provider {
 public:
  std::string_view Name() const override { return "monday"; }

  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    // The board id is checked before any request is sent.
    auto board = BoardId(cfg);
    if (!board) return std::unexpected(board.error());
    Value data;
    auto st = mondayGQL(std::move(stop),
                        "query { boards(ids: " + *board +
                            ") { items_page(limit: 100) { items { id name column_values(ids: "
                            "[\"status\"]) { text } } } } }",
                        &data, cfg);
    if (!st) return std::unexpected(st.error());
    // The boards list and each board's items list are checked. A bad items list on any one board
    // fails the whole search and drops the items already gathered.
    if (auto list = ExpectList("monday", At(data, "boards")); !list) {
      return std::unexpected(list.error());
    }
    std::vector<Item> out;
    for (const Value& b : Elements(At(data, "boards"))) {
      if (auto list = ExpectList("monday", At(At(b, "items_page"), "items")); !list) {
        return std::unexpected(list.error());
      }
      for (const Value& i : Elements(At(At(b, "items_page"), "items"))) {
        const Value& columns = Elements(At(i, "column_values"));
        // The status is the first column value's text, or "" when the item has no column values.
        out.push_back(
            {Text(i, "id"), Text(i, "name"), columns.empty() ? "" : Text(columns[0], "text")});
      }
    }
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    // The item id is checked before any request, since it is put into the mutation bare; the
    // comment text goes through gqlStr.
    if (auto st = CheckItem(id); !st) return st;
    return mondayGQL(std::move(stop),
                     "mutation { create_update(item_id: " + std::string(id) +
                         ", body: " + gqlStr(text) + ") { id } }",
                     nullptr, cfg);
  }

  // The item's "status" column takes the label the word names.
  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    // The item id is checked before the board id, so a request with both wrong reports the item
    // id.
    if (auto st = CheckItem(id); !st) return st;
    auto board = BoardId(cfg);
    if (!board) return std::unexpected(board.error());
    return mondayGQL(std::move(stop),
                     "mutation { change_simple_column_value(item_id: " + std::string(id) +
                         ", board_id: " + *board +
                         ", column_id: \"status\", value: " + gqlStr(status) + ") { id } }",
                     nullptr, cfg);
  }
};

}  // namespace

std::unique_ptr<Provider> MakeMonday() { return std::make_unique<MondayProvider>(); }

}  // namespace ludra::tracker
