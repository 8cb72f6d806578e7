// The audit log's records: one chained row, the query filter, the result of a verification pass,
// and the CSV form of an export.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace ludra::records {

// One row of the audit log. Rows with an empty hash predate the chain and are never chained.
struct AuditEntry {
  int64_t id = 0;  // given by the database; ignored on append
  int64_t ts = 0;  // Unix seconds; 0 on append means now
  std::string actor{};
  std::string action{};
  std::string target{};
  int64_t status = 0;
  std::string project{};
  std::string prev_hash{};  // ignored on append
  std::string hash{};       // ignored on append

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &AuditEntry::id),
        json::field("ts", &AuditEntry::ts),
        json::field("actor", &AuditEntry::actor),
        json::field("action", &AuditEntry::action),
        json::field("target", &AuditEntry::target),
        json::field("status", &AuditEntry::status),
        json::field("project", &AuditEntry::project),
        json::field_omitempty("prevHash", &AuditEntry::prev_hash),
        json::field_omitempty("hash", &AuditEntry::hash),
    };
  }
};

// Conditions of an audit query; empty or zero fields select everything.
struct AuditFilter {
  std::string actor{};
  std::string action{};
  int64_t since = 0;  // Unix seconds; rows at or after it
  int64_t limit = 0;  // 0 or below means 100
};

// The outcome of one verification pass over the whole log.
struct AuditVerification {
  bool ok = false;
  int64_t entries = 0;    // chained rows checked, the failing one included
  int64_t legacy = 0;     // rows from before the chain
  int64_t broken_at = 0;  // id of the first failing row; 0 when none failed

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("ok", &AuditVerification::ok),
        json::field("entries", &AuditVerification::entries),
        json::field_omitempty("legacy", &AuditVerification::legacy),
        json::field_omitempty("brokenAt", &AuditVerification::broken_at),
    };
  }
};

namespace audit_csv_detail {

// A field holding a separator, a quote or a line break is quoted with its quotes doubled, so that
// every reader of the export sees the same columns and rows.
inline void AppendField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace audit_csv_detail

// The CSV export's header line.
inline constexpr std::string_view kAuditCSVHeader =
    "id,ts,actor,action,target,status,project,hash\n";

// The CSV lines of entries in the order given, each ended by a line feed. The previous digest is
// not exported.
inline void AppendAuditCSV(std::string& out, std::span<const AuditEntry> entries) {
  for (const AuditEntry& e : entries) {
    out.append(std::to_string(e.id)).push_back(',');
    out.append(std::to_string(e.ts)).push_back(',');
    audit_csv_detail::AppendField(out, e.actor);
    out.push_back(',');
    audit_csv_detail::AppendField(out, e.action);
    out.push_back(',');
    audit_csv_detail::AppendField(out, e.target);
    out.push_back(',');
    out.append(std::to_string(e.status)).push_back(',');
    audit_csv_detail::AppendField(out, e.project);
    out.push_back(',');
    audit_csv_detail::AppendField(out, e.hash);
    out.push_back('\n');
  }
}

// The CSV export: the header line, then one line per entry.
inline std::string AuditCSV(const std::vector<AuditEntry>& entries) {
  std::string out(kAuditCSVHeader);
  AppendAuditCSV(out, entries);
  return out;
}

}  // namespace ludra::records
