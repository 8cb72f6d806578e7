// Answers of the coordinator that the client reads into records of its own. Keys an answer leaves
// out keep their zero values; keys the client does not know are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "records/wire.h"

namespace ludra::cli {

// Carries only the "mode" key of the coordinator's answer; every other key in that answer is
// dropped when this record is read.
struct FrontierInfo {
  std::string mode;

  // Each json::field pairs a wire key with a member, so the quoted strings, not the member names,
  // must match the coordinator's keys exactly; renaming a member is harmless, but changing a
  // string stops that key from being read.
  static constexpr auto json_fields() {
    return std::tuple{json::field("mode", &FrontierInfo::mode)};
  }
};

struct PolicyInfo {
  std::string project;
  // When the key is absent this stays false, so a caller cannot tell a missing "configured" from
  // an explicit false.
  bool configured = false;
  bool local_only = false;

  static constexpr auto json_fields() {
    // The wire keys are camel case ("localOnly") while the members use underscores; only the
    // string side of each pair meets the wire.
    return std::tuple{
        json::field("project", &PolicyInfo::project),
        json::field("configured", &PolicyInfo::configured),
        json::field("localOnly", &PolicyInfo::local_only),
    };
  }
};

struct LandPolicyInfo {
  std::string project;
  bool configured = false;
  // Read as a 64-bit integer; zero both when the coordinator sends zero and when it leaves the key
  // out.
  int64_t min_approvers = 0;
  // Filled from a JSON array of strings; empty when the key is absent.
  std::vector<std::string> allowed_landers;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &LandPolicyInfo::project),
        json::field("configured", &LandPolicyInfo::configured),
        json::field("minApprovers", &LandPolicyInfo::min_approvers),
        json::field("allowedLanders", &LandPolicyInfo::allowed_landers),
    };
  }
};

struct BudgetInfo {
  bool configured = false;
  std::string project;
  // Money amounts and the used share are doubles as the coordinator reports them; nothing in this
  // record computes pct_used from the limit and the spend.
  double monthly_limit = 0;
  int64_t alert_pct = 0;
  bool hard_stop = false;
  double spent_mtd = 0;  // spent this calendar month
  double pct_used = 0;

  static constexpr auto json_fields() {
    // "spentMTD" keeps an upper-case suffix unlike the other keys, so the string must be copied
    // exactly as the coordinator spells it.
    return std::tuple{
        json::field("configured", &BudgetInfo::configured),
        json::field("project", &BudgetInfo::project),
        json::field("monthlyLimit", &BudgetInfo::monthly_limit),
        json::field("alertPct", &BudgetInfo::alert_pct),
        json::field("hardStop", &BudgetInfo::hard_stop),
        json::field("spentMTD", &BudgetInfo::spent_mtd),
        json::field("pctUsed", &BudgetInfo::pct_used),
    };
  }
};

// A notification target as the coordinator shows it: never its token.
struct NotifyTargetView {
  std::string target;
  std::string url;
  std::string channel;
  std::string recipients;
  std::string min_severity;
  // Only says whether a token is stored; the record has no member that could hold the token
  // itself.
  bool has_token = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("target", &NotifyTargetView::target),
        json::field("url", &NotifyTargetView::url),
        json::field("channel", &NotifyTargetView::channel),
        json::field("recipients", &NotifyTargetView::recipients),
        json::field("minSeverity", &NotifyTargetView::min_severity),
        json::field("hasToken", &NotifyTargetView::has_token),
    };
  }
};

struct NotifyInfo {
  std::string project;
  // Each element is read through NotifyTargetView's own field list, so a key added there is picked
  // up for every target in the array.
  std::vector<NotifyTargetView> targets;
  // Names listed by the coordinator; the client does not check them against anything here.
  std::vector<std::string> supported;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &NotifyInfo::project),
        json::field("targets", &NotifyInfo::targets),
        json::field("supported", &NotifyInfo::supported),
    };
  }
};

struct TrackerInfo {
  bool configured = false;
  std::string project;
  std::string provider;
  std::string base_url;
  std::string email;
  std::string query;
  std::string label;
  std::string status_start;
  std::string status_done;
  // Same shape as NotifyInfo's supported list: an array of strings, empty when absent.
  std::vector<std::string> supported;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("configured", &TrackerInfo::configured),
        json::field("project", &TrackerInfo::project),
        json::field("provider", &TrackerInfo::provider),
        json::field("baseUrl", &TrackerInfo::base_url),
        json::field("email", &TrackerInfo::email),
        json::field("query", &TrackerInfo::query),
        json::field("label", &TrackerInfo::label),
        json::field("statusStart", &TrackerInfo::status_start),
        json::field("statusDone", &TrackerInfo::status_done),
        json::field("supported", &TrackerInfo::supported),
    };
  }
};

struct SSOInfo {
  bool configured = false;
  bool enabled = false;
  std::string issuer;
  std::string client_id;
  std::string redirect_url;
  std::string default_role;
  std::string default_project;
  // A flag in place of the secret, as with the token of a notification target.
  bool has_secret = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("configured", &SSOInfo::configured),
        json::field("enabled", &SSOInfo::enabled),
        json::field("issuer", &SSOInfo::issuer),
        json::field("clientId", &SSOInfo::client_id),
        json::field("redirectUrl", &SSOInfo::redirect_url),
        json::field("defaultRole", &SSOInfo::default_role),
        json::field("defaultProject", &SSOInfo::default_project),
        json::field("hasSecret", &SSOInfo::has_secret),
    };
  }
};

struct SAMLInfo {
  bool configured = false;
  bool enabled = false;
  std::string sp_entity_id;
  std::string acs_url;
  std::string idp_metadata_url;
  // Reports only whether metadata XML is stored; the XML never reaches this record.
  bool has_idp_metadata_xml = false;
  std::string default_role;
  std::string default_project;
  bool allow_idp_initiated = false;
  // Whether a keypair exists; no key material is carried.
  bool has_keypair = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("configured", &SAMLInfo::configured),
        json::field("enabled", &SAMLInfo::enabled),
        json::field("spEntityId", &SAMLInfo::sp_entity_id),
        json::field("acsUrl", &SAMLInfo::acs_url),
        json::field("idpMetadataUrl", &SAMLInfo::idp_metadata_url),
        json::field("hasIdpMetadataXml", &SAMLInfo::has_idp_metadata_xml),
        json::field("defaultRole", &SAMLInfo::default_role),
        json::field("defaultProject", &SAMLInfo::default_project),
        json::field("allowIdpInitiated", &SAMLInfo::allow_idp_initiated),
        json::field("hasKeypair", &SAMLInfo::has_keypair),
    };
  }
};

// The result of landing a task, and a new bearer token (its secret is shown once and never again).
using LandResult = records::LandAnswer;
using NewToken = records::CreateTokenAnswer;

// An answer read as it stands: keys to JSON values.
using JSONObject = std::map<std::string, json::Value>;

}  // namespace ludra::cli
