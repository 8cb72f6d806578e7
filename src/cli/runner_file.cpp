/*
 * Merges a freshly built runner configuration with the one already on disk and renders the result
 * as two-space indented JSON. MergeRunnerFile parses both texts, builds one endpoint list from the
 * fresh entries followed by the earlier entries not replaced, then writes the join keys in
 * kJoinKeys order, each from the fresh object or else the earlier one, and finally copies every
 * other earlier key. The helpers read members and string fields tolerantly, so a missing or
 * non-string field reads as empty. What was kept from the earlier file is returned for the caller
 * to report.
 */
#include "cli/runner_file.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace ludra::cli {

namespace {

// The keys joining writes, in the order it writes them. The runner reads keys ignoring case, so an
// earlier key that differs only in case is the same key.
constexpr std::array<std::string_view, 10> kJoinKeys = {"coordinator",
                                                        "token",
                                                        "name",
                                                        "host",
                                                        "capabilities",
                                                        "endpoints",
                                                        "pollIntervalSec",
                                                        "heartbeatIntervalSec",
                                                        "frontierRefInPerMtok",
                                                        "frontierRefOutPerMtok"};

// Compares ignoring ASCII case, so "Token" or "POLLINTERVALSEC" in an earlier file counts as a
// join key and is not copied a second time.
bool IsJoinKey(std::string_view key) {
  for (std::string_view k : kJoinKeys) {
    if (text::ascii_equal_fold(k, key)) return true;
  }
  return false;
}

// Null when obj is not an object or lacks the key, so callers test the pointer instead of assuming
// a shape.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? json::find_key(obj, key) : nullptr;
}

// Empty for a missing or non-string field, so two entries that both lack a field compare equal on
// it.
std::string Text(const json::Value& entry, std::string_view key) {
  const json::Value* v = Member(entry, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only provider, baseURL and model decide identity; apiKey, tier and costs are ignored, so a fresh
// entry with new costs still replaces the earlier one.
bool SameEndpoint(const json::Value& a, const json::Value& b) {
  return Text(a, "provider") == Text(b, "provider") && Text(a, "baseURL") == Text(b, "baseURL") &&
         Text(a, "model") == Text(b, "model");
}

}  // namespace

Result<MergedRunnerFile> MergeRunnerFile(std::string_view fresh_text,
                                         const std::optional<std::string>& earlier_text,
                                         const std::optional<std::string>& ollama_listed) {
  auto fresh = json::parse_whole(fresh_text);
  if (!fresh) return fail(fresh.error());
  // With no earlier file this stays an empty object, so the loops over earlier add nothing and
  // join keys come from the fresh text alone.
  json::Value earlier = json::Value::object();
  if (earlier_text) {
    auto parsed = json::parse_whole(*earlier_text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail(Errc::bad_input, "not a JSON object");
    earlier = std::move(*parsed);
  }

  MergedRunnerFile out;
  json::Value endpoints = json::Value::array();
  if (const json::Value* now = Member(*fresh, "endpoints"); now && now->is_array()) {
    for (const json::Value& e : *now) endpoints.push_back(e);
  }
  // Only the first detected entries, the fresh ones, are compared against; earlier entries
  // appended after them never replace each other, so duplicates within the earlier file are all
  // kept.
  const size_t detected = endpoints.size();
  if (const json::Value* before = Member(earlier, "endpoints"); before && before->is_array()) {
    for (const json::Value& e : *before) {
      // When models were listed at that address, every earlier ollama entry there is dropped, even
      // for a model no longer served; e.g. listed llama3 only, earlier llama3 and mistral at the
      // same URL, and only the fresh llama3 remains.
      bool replaced =
          ollama_listed && Text(e, "provider") == "ollama" && Text(e, "baseURL") == *ollama_listed;
      for (size_t i = 0; i < detected && !replaced; ++i) replaced = SameEndpoint(e, endpoints[i]);
      if (replaced) continue;
      endpoints.push_back(e);
      out.kept_endpoints.push_back(Text(e, "provider") + " " + Text(e, "model"));
    }
  }

  json::Writer w(2);
  w.begin_object();
  for (std::string_view key : kJoinKeys) {
    if (key == "endpoints") {
      w.key(key);
      // An empty merged list is written as null rather than [].
      if (endpoints.empty()) {
        w.null();
      } else {
        json::write_tree(w, endpoints);
      }
      continue;
    }
    const json::Value* v = Member(*fresh, key);
    // A key joining could not fill this time (the host name) keeps its earlier value.
    if (!v) v = Member(earlier, key);
    // A key absent from both objects is left out of the file.
    if (!v) continue;
    w.key(key);
    json::write_tree(w, *v);
  }
  // Earlier keys outside the join set follow the join keys, in the order earlier.items() yields
  // them, and each is reported as kept.
  for (const auto& [key, value] : earlier.items()) {
    if (IsJoinKey(key)) continue;
    w.key(key);
    json::write_tree(w, value);
    out.kept_keys.push_back(key);
  }
  w.end_object();
  // The writer's failure is checked once at the end; on failure no text is returned.
  if (w.failed()) return fail(Errc::other, "a number JSON cannot hold");
  out.text = w.take();
  return out;
}

}  // namespace ludra::cli
