// The direct record reader against the ordinary reader: on every text, for every record type the
// client lists, the same records or the same error; and the coordinator's plain form of each type
// is read directly, whole or in pieces.
#include "cli/record_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "records/audit.h"
#include "records/auth.h"
#include "records/coordination.h"
#include "records/diag.h"
#include "records/file.h"
#include "records/ledger.h"
#include "records/project.h"
#include "records/report.h"
#include "records/task.h"
#include "records/worker.h"

namespace ludra::cli {
namespace {

// Integers narrower than the records' own, for the range checks.
struct Narrow {
  int32_t small = 0;
  uint32_t count = 0;
  uint64_t big = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("small", &Narrow::small), json::field("count", &Narrow::count),
                      json::field("big", &Narrow::big)};
  }
};

// A value in every field, chosen to need escapes, non-ASCII text and the ends of integer ranges.
template <class T>
void Fill(T& v, int seed) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = "v" + std::to_string(seed) + " <a> & \"q\" \\ / caf\u00e9 \U0001F600\n\t\x01\x7f";
  } else if constexpr (std::is_same_v<T, bool>) {
    v = seed % 2 == 1;
  } else if constexpr (std::is_same_v<T, double>) {
    v = seed % 2 == 1 ? 1e-7 * seed : -2.5e21;
  } else if constexpr (std::is_integral_v<T>) {
    v = seed % 2 == 1 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  } else if constexpr (scan::IsList<T>::value || scan::IsVector<T>::value) {
    std::vector<typename T::value_type> items(2);
    for (auto& item : items) Fill(item, ++seed);
    v = T(std::move(items));
  } else if constexpr (scan::IsMap<T>::value) {
    v = T::Empty();
    Fill(v["b key"], seed);
    Fill(v["a\u00e9"], seed + 1);
  } else if constexpr (json::Record<T>) {
    std::apply([&](const auto&... f) { (Fill(v.*(f.member), ++seed), ...); }, T::json_fields());
  }
}

// What a read gave: the value encoded, or the error's text.
template <class T>
std::string Outcome(const Status& st, const T& v) {
  return st ? "ok " + json::encode(v) : "error " + st.error().message;
}

// Reads text both ways into the same starting value.
template <class T>
void ExpectSame(std::string_view text, const T& start = T{}) {
  T direct = start, ordinary = start;
  std::string got = Outcome(ReadAnswer(text, direct), direct);
  std::string want = Outcome(json::decode(text, ordinary), ordinary);
  EXPECT_EQ(got, want) << typeid(T).name() << ": " << text;
}

// The list decoder reads text itself, in pieces of the given size (or the text so far, growing by
// that much), handing the records on or reading them in place, and gets what the ordinary reader
// gets.
template <class T>
void ExpectReadDirectly(std::string_view text, size_t piece) {
  std::vector<T> handed, in_place, continued;
  ListDecoder<T> by_callback([&](T&& item) { handed.push_back(std::move(item)); });
  ListDecoder<T> by_place(&in_place);
  ListDecoder<T> by_continuing([&](T&& item) { continued.push_back(std::move(item)); });
  for (size_t at = 0; at < text.size(); at += piece) {
    by_callback.Feed(text.substr(at, piece));
    by_place.Feed(text.substr(at, piece));
    by_continuing.Continue(text.substr(0, at + piece));
  }
  by_continuing.Continue(text, /*end=*/true);
  const std::string where = std::string(typeid(T).name()) + " in pieces of " +
                            std::to_string(piece) + ": " + std::string(text);
  EXPECT_TRUE(by_callback.Whole()) << where;
  EXPECT_TRUE(by_place.Whole()) << where;
  EXPECT_TRUE(by_continuing.Whole()) << where;
  std::vector<T> want;
  ASSERT_TRUE(json::decode(text, want)) << where;
  EXPECT_EQ(json::encode(handed), json::encode(want)) << where;
  EXPECT_EQ(json::encode(in_place), json::encode(want)) << where;
  EXPECT_EQ(json::encode(continued), json::encode(want)) << where;
}

// A decoder that keeps only some fields takes a text whole exactly when one that keeps them all
// does, and hands on the same records, the other fields as a new record has them: whatever the
// previous record held.
template <class T>
void ExpectKeepingSomeFields(std::string_view text) {
  constexpr size_t n = scan::kKeys<T>.size();
  std::vector<uint64_t> sets = {scan::kAllFields, 0, 0x5555555555555555ULL};
  for (size_t f = 0; f < n; ++f) sets.push_back(uint64_t{1} << f);
  std::vector<T> all;
  const bool whole = ReadPlain(text, all);
  for (uint64_t keep : sets) {
    std::vector<T> kept;
    ListDecoder<T> decoder([&](T&& item) { kept.push_back(std::move(item)); }, keep);
    decoder.Continue(text, /*end=*/true);
    const std::string where = std::string(typeid(T).name()) + " keeping " + std::to_string(keep) +
                              ": " + std::string(text);
    ASSERT_EQ(decoder.Whole(), whole) << where;
    if (!whole) continue;
    std::vector<T> want = all;
    for (T& item : want) scan::ResetFields(item, ~keep);
    EXPECT_EQ(json::encode(kept), json::encode(want)) << where;
  }
}

template <class T>
json::List<T> Samples(int n) {
  json::List<T> list = json::List<T>::Empty();
  for (int i = 0; i < n; ++i) {
    T v{};
    Fill(v, i * 100 + (i % 2));
    list.push_back(std::move(v));
  }
  return list;
}

template <class T>
void CheckPlainForm() {
  const json::List<T> many = Samples<T>(12);
  const std::vector<std::string> texts = {
      "null",
      "[]",
      " \n[ \t]\r\n",
      json::encode(many) + "\n",
      json::encode_indent(many),
      json::encode(json::List<T>{T{}}),
  };
  for (const std::string& text : texts) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, text.size()}) {
      ExpectReadDirectly<T>(text, piece);
    }
    std::vector<T> plain;
    EXPECT_TRUE(ReadPlain(text, plain)) << typeid(T).name() << ": " << text;
    ExpectKeepingSomeFields<T>(text);
    ExpectSame<std::vector<T>>(text);
    ExpectSame<json::List<T>>(text);
  }
}

static_assert(scan::Fields<&records::Fact::key, &records::Fact::updated>() == 0b1010);

// An object of n keys, the last one given again when twice.
std::string ManyKeys(int n, bool twice) {
  std::string text = "{";
  for (int k = 0; k < n; ++k) text += "\"k" + std::to_string(k) + "\":\"v\",";
  text += twice ? "\"k" + std::to_string(n - 1) + "\":\"w\"}" : "\"last\":\"v\"}";
  return text;
}

// Values put in turn into each field of a record, alone and after a plain field: texts, numbers
// and lists at the edges of what the direct reader takes, and the wrong types.
const std::vector<std::string> kValues = {
    R"("plain")",
    R"("\u00e9\ud83d\ude00 \/ \" \\ \b\f\n\r\t \u0000 \u001f")",
    R"("\ud800")",
    R"("\udc00x")",
    R"("\ud83d\u0041")",
    R"("\x")",
    R"("\u12")",
    "\"raw\ttab\"",
    "\"bad \xff byte\"",
    "\"cut \xc3\"",
    std::string("\"nul \0 inside\"", 14),
    "null",
    "true",
    "false",
    "tru",
    "0",
    "-0",
    "1",
    "-1",
    "01",
    "1.0",
    "1e2",
    "-1E-2",
    "0.1e-5",
    "-0.0",
    "1.",
    ".5",
    "1e",
    "+1",
    "-",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "-9223372036854775808",
    "9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "9007199254740993",
    "99999999999999999999999",
    "1e400",
    "[]",
    R"(["a","b"])",
    R"(["a",])",
    "[1]",
    "[null]",
    "[[]]",
    "{}",
    R"({"a":"b"})",
    R"({"z":"1","\u00e9":"2","b\"":"3"})",
    R"({"a":"b","a":"c"})",
    R"({"a":1})",
    R"({"a":null})",
    R"({"deep":[1,2,{"x":null}]})",
    ManyKeys(15, false),
    ManyKeys(15, true),
    ManyKeys(20, false),
    ManyKeys(20, true),
};

// Texts of a whole answer, whatever the record.
const std::vector<std::string> kTexts = {
    "",
    "  ",
    "nul",
    "null x",
    "[",
    "[]x",
    "[] ]",
    "\xef\xbb\xbf[]",
    "[1]",
    "[null]",
    "[[]]",
    "[{}]",
    "[{},]",
    "[{}{}]",
    "[{} {}]",
    "{}",
    R"("text")",
    R"([{"extra":1}])",
    R"([{"a\"b":1}])",
    R"([ { } , { } ])",
};

// Each text, and each value in each field, reads as the ordinary reader reads it, or falls back
// to it.
template <class T>
void CheckAgainstOrdinary() {
  const std::string plain = json::encode(Samples<T>(3));
  std::vector<std::string> all = kTexts;
  // The plain form cut short anywhere, and with one byte wrong.
  for (size_t cut = 0; cut < plain.size(); cut += 7) all.push_back(plain.substr(0, cut));
  for (size_t at = 1; at < plain.size(); at += 11) {
    std::string bad = plain;
    bad[at] = bad[at] == '}' ? ']' : '}';
    all.push_back(bad);
  }
  const std::string first = "\"" + std::string(std::get<0>(T::json_fields()).key) + "\":\"f\"";
  std::apply(
      [&](const auto&... f) {
        for (const std::string& v : kValues) {
          for (std::string_view key : {f.key...}) {
            const std::string member = "\"" + std::string(key) + "\":" + v;
            all.push_back("[{" + member + "}]");
            all.push_back("[{" + first + "," + member + "}, {}]");
            // The same key in another case, and the key given twice.
            std::string upper = member;
            upper[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[1])));
            all.push_back("[{" + upper + "}]");
            all.push_back("[{" + member + "," + member + "}]");
          }
        }
      },
      T::json_fields());
  for (const std::string& text : all) {
    ExpectSame<std::vector<T>>(text);
    ExpectSame<json::List<T>>(text);
    ExpectKeepingSomeFields<T>(text);
  }
}

TEST(RecordReaderTest, EachListedRecordsPlainFormIsReadDirectly) {
  CheckPlainForm<records::Task>();
  CheckPlainForm<records::Claim>();
  CheckPlainForm<records::Fact>();
  CheckPlainForm<records::Job>();
  CheckPlainForm<records::Worker>();
  CheckPlainForm<records::Message>();
  CheckPlainForm<records::Project>();
  CheckPlainForm<records::Endpoint>();
  CheckPlainForm<records::Report>();
  CheckPlainForm<records::AuditEntry>();
  CheckPlainForm<records::TokenInfo>();
  CheckPlainForm<records::Account>();
  CheckPlainForm<records::DiagEntry>();
  CheckPlainForm<records::File>();
  CheckPlainForm<records::ModelCapability>();
  CheckPlainForm<Narrow>();
}

TEST(RecordReaderTest, AnyTextReadsAsTheOrdinaryReaderReadsIt) {
  CheckAgainstOrdinary<records::Task>();
  CheckAgainstOrdinary<records::Claim>();
  CheckAgainstOrdinary<records::Fact>();
  CheckAgainstOrdinary<records::Job>();
  CheckAgainstOrdinary<records::Worker>();
  CheckAgainstOrdinary<records::Message>();
  CheckAgainstOrdinary<records::Project>();
  CheckAgainstOrdinary<records::Endpoint>();
  CheckAgainstOrdinary<records::Report>();
  CheckAgainstOrdinary<records::AuditEntry>();
  CheckAgainstOrdinary<records::TokenInfo>();
  CheckAgainstOrdinary<records::Account>();
  CheckAgainstOrdinary<records::DiagEntry>();
  CheckAgainstOrdinary<records::File>();
  CheckAgainstOrdinary<records::ModelCapability>();
  CheckAgainstOrdinary<Narrow>();
}

// A single record answer: fields the text does not name keep the value they had, as with the
// ordinary reader, and a refused text leaves nothing half-read behind.
TEST(RecordReaderTest, ARecordAnswerReadsAsTheOrdinaryReaderReadsIt) {
  records::CostSummary start;
  Fill(start, 3);
  records::CostSummary full;
  Fill(full, 8);
  const std::vector<std::string> texts = {
      json::encode(full),
      json::encode_indent(full),
      "{}",
      R"({"frontierSpent":2.5})",
      R"({"byDay":null})",
      R"({"byDay":[]})",
      R"({"byDay":[{"day":"2026-01-02","avoided":1,"spent":0.25}]})",
      R"({"frontierSpent":2.5,"byDay":[{"day":1}]})",
      R"({"frontierAvoided":"x","frontierSpent":2.5})",
      R"({"frontierSpent":2.5,"frontierSpent":3})",
      R"({"FrontierSpent":2.5})",
      R"({"frontierSpent":2.5} trailing)",
      R"({"frontierSpent":2.5)",
      "null",
      "[]",
      "",
  };
  for (size_t n : {0, 1, 2, 3, 4, 5, 6}) {
    records::CostSummary direct = start;
    EXPECT_TRUE(ReadPlain(texts[n], direct)) << texts[n];
  }
  for (const std::string& text : texts) {
    ExpectSame<records::CostSummary>(text, start);
    ExpectSame<records::CostSummary>(text);
  }
  records::AuditVerification verification;
  Fill(verification, 1);
  for (const std::string& text :
       {json::encode(verification), std::string(R"({"ok":false,"brokenAt":7})"),
        std::string(R"({"ok":1})"), std::string(R"({"entries":-1})")}) {
    ExpectSame<records::AuditVerification>(text, verification);
  }
}

}  // namespace
}  // namespace ludra::cli
