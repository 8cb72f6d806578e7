// Coordinator-wide settings records: the runner enrolment profile and the two sign-on settings.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "records/codecs.h"
#include "records/task.h"

namespace ludra::records {

// A frontier model endpoint handed to runners with the enrolment profile.
struct ProfileEndpoint {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key;  // encrypted at rest
  int64_t tier = 0;
  double cost_in_per_mtok = 0;
  double cost_out_per_mtok = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("provider", &ProfileEndpoint::provider),
        json::field("baseURL", &ProfileEndpoint::base_url),
        json::field("model", &ProfileEndpoint::model),
        json::field("apiKey", &ProfileEndpoint::api_key),
        json::field("tier", &ProfileEndpoint::tier),
        json::field("costInPerMtok", &ProfileEndpoint::cost_in_per_mtok),
        json::field("costOutPerMtok", &ProfileEndpoint::cost_out_per_mtok),
    };
  }
};

// The configuration a runner joining the fleet receives. A default-constructed profile is empty
// (a stored profile is read without merging defaults); DefaultEnrollProfile gives the defaults.
struct EnrollProfile {
  StrList capabilities;
  StrList review_caps;  // served with the profile; nothing acts on them
  double frontier_ref_in_per_mtok = 0;
  double frontier_ref_out_per_mtok = 0;
  int64_t poll_interval_sec = 0;
  int64_t heartbeat_interval_sec = 0;
  json::List<ProfileEndpoint> frontier_endpoints;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("capabilities", &EnrollProfile::capabilities),
        json::field("reviewCaps", &EnrollProfile::review_caps),
        json::field("frontierRefInPerMtok", &EnrollProfile::frontier_ref_in_per_mtok),
        json::field("frontierRefOutPerMtok", &EnrollProfile::frontier_ref_out_per_mtok),
        json::field("pollIntervalSec", &EnrollProfile::poll_interval_sec),
        json::field("heartbeatIntervalSec", &EnrollProfile::heartbeat_interval_sec),
        json::field("frontierEndpoints", &EnrollProfile::frontier_endpoints),
    };
  }
};

// The profile served before one is stored: ["can-code"], review ["frontier", "can-review"],
// reference prices 3 and 15 per million tokens, poll 3 s, heartbeat 30 s, no endpoints.
inline EnrollProfile DefaultEnrollProfile() {
  EnrollProfile p;
  p.capabilities = StrList(std::vector<std::string>{std::string(kCapCode)});
  p.review_caps =
      StrList(std::vector<std::string>{std::string(kCapFrontier), std::string(kCapReview)});
  p.frontier_ref_in_per_mtok = 3;
  p.frontier_ref_out_per_mtok = 15;
  p.poll_interval_sec = 3;
  p.heartbeat_interval_sec = 30;
  return p;
}

// The one OpenID Connect setting.
struct SSOConfig {
  std::string issuer;
  std::string client_id;
  std::string client_secret;  // encrypted at rest; kept when an update leaves it empty
  std::string redirect_url;
  std::string default_role;  // "user" when empty
  std::string default_project;
  bool enabled = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("issuer", &SSOConfig::issuer),
        json::field("clientId", &SSOConfig::client_id),
        json::field("clientSecret", &SSOConfig::client_secret),
        json::field("redirectUrl", &SSOConfig::redirect_url),
        json::field("defaultRole", &SSOConfig::default_role),
        json::field("defaultProject", &SSOConfig::default_project),
        json::field("enabled", &SSOConfig::enabled),
    };
  }
};

// The one SAML 2.0 service-provider setting.
struct SAMLConfig {
  std::string sp_entity_id;
  std::string acs_url;
  std::string idp_metadata_url;  // kept, with the XML, when an update leaves both empty
  std::string idp_metadata_xml;
  std::string sp_cert;       // kept when an update leaves it empty
  std::string sp_key;        // encrypted at rest; kept when an update leaves it empty
  std::string default_role;  // "user" when empty
  std::string default_project;
  bool allow_idp_initiated = false;
  bool enabled = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("spEntityId", &SAMLConfig::sp_entity_id),
        json::field("acsUrl", &SAMLConfig::acs_url),
        json::field("idpMetadataUrl", &SAMLConfig::idp_metadata_url),
        json::field("idpMetadataXml", &SAMLConfig::idp_metadata_xml),
        json::field("spCert", &SAMLConfig::sp_cert),
        json::field("spKey", &SAMLConfig::sp_key),
        json::field("defaultRole", &SAMLConfig::default_role),
        json::field("defaultProject", &SAMLConfig::default_project),
        json::field("allowIdpInitiated", &SAMLConfig::allow_idp_initiated),
        json::field("enabled", &SAMLConfig::enabled),
    };
  }
};

}  // namespace ludra::records
