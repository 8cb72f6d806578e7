// SCIM provisioning against the real coordinator: a small client sends a table of requests in
// order and checks each answer's status and SCIM document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::e2e {
namespace {

// Each answer's "schemas" array is compared with a one-element array holding one of these URNs, so
// they must match the coordinator's strings exactly.
constexpr const char* kUser = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr const char* kList = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr const char* kError = "urn:ietf:params:scim:api:messages:2.0:Error";

// Holds one HTTP client with a 10 s timeout and the bearer token. Every Send builds a fresh
// request, so no header carries over from one row to the next.
class ScimClient {
 public:
  ScimClient(std::string base, std::string token) : base_(std::move(base)), token_(token) {}

  // A transport failure is recorded as a non-fatal failure, and a default ClientResponse comes
  // back, so the caller's status check fails as well and the table goes on to the next row.
  net::ClientResponse Send(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    // Only requests with a body get a Content-Type, so GET and DELETE rows send none.
    if (!body.empty()) req.headers.set("Content-Type", "application/scim+json");
    req.bearer(token_);
    auto resp = client_.send(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message);
    return resp ? *resp : net::ClientResponse{};
  }

 private:
  net::HttpClient client_{std::chrono::seconds(10)};
  std::string base_;
  std::string token_;
};

TEST(ScimE2E, RequestsAnswerScimDocuments) {
  net::global_init();
  testing::TempDir dir;
  auto coord =
      CoordinatorProcess::Start(LUDRA_COORDINATOR_BIN, {"-db", dir.path() + "/ludra.db", "-auth"},
                                dir.path() + "/coordinator.log");
  ASSERT_NE(coord, nullptr);
  // The match refers into log's characters, which is why log is a named string that lives until
  // m[1] is copied out on the next lines.
  std::smatch m;
  std::string log = coord->Log();
  // The coordinator started with -auth prints its secret to its log. Group 1, three lowercase
  // letters, an underscore and 64 hex digits, becomes the bearer token. The test stops here if no
  // such line exists.
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(secret=([a-z]{3}_[0-9a-f]{64}))")));
  ScimClient scim(coord->base_url(), m[1].str());

  // Each row: request, expected status, schema, and for users the userName and active flag or
  // for errors the scimType and detail. "{id}" is the id of the user made by the first row.
  struct Row {
    std::string label, method, path, body;
    int status;
    std::string schema;  // "" for an answer without a body
    std::string user_name;
    // Defaults to true, so error rows still spell out true to reach scim_type and detail in
    // aggregate order.
    bool active = true;
    std::string scim_type;
    std::string detail;
    // Stays -1 except on list rows, where it is both totalResults and the length of Resources.
    int total = -1;  // for lists
  };
  // Rows leave the members they do not check at their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  const std::vector<Row> rows = {
      {"create", "POST", "/scim/v2/Users",
       R"({"schemas":[""],"userName":"Mixed.Case","name":{"givenName":"Given","familyName":"Family"}})",
       201, kUser, "mixed.case"},
      {"create again in other capitals", "POST", "/scim/v2/Users",
       R"({"userName":"MIXED.case","displayName":"Other","active":false})", 409, kError, "", true,
       "uniqueness", "username \"mixed.case\" is taken"},
      {"create inactive", "POST", "/scim/v2/Users", R"({"userName":"off","active":false})", 201,
       kUser, "off", false},
      {"no userName", "POST", "/scim/v2/Users", R"({"displayName":"x"})", 400, kError, "", true,
       "invalidValue", "userName is required"},
      {"blank userName", "POST", "/scim/v2/Users", R"({"userName":"   "})", 400, kError, "", true,
       "invalidValue", "username is required"},
      {"not JSON", "POST", "/scim/v2/Users", "{", 400, kError, "", true, "invalidSyntax"},
      {"filter quoted", "GET",
       "/scim/v2/Users?filter="
       "userName%20eq%20%22Mixed.Case%22",
       "", 200, kList, "", true, "", "", 1},
      {"filter capitals unquoted", "GET", "/scim/v2/Users?filter=USERNAME+EQ+off", "", 200, kList,
       "", true, "", "", 1},
      {"filter without a match", "GET", "/scim/v2/Users?filter=userName+eq+%22nobody%22", "", 200,
       kList, "", true, "", "", 0},
      {"filter not understood", "GET", "/scim/v2/Users?filter=userName+sw+%22m%22&count=1", "", 400,
       kError, "", true, "invalidFilter"},
      {"get", "GET", "/scim/v2/Users/{id}", "", 200, kUser, "mixed.case"},
      {"get unknown", "GET", "/scim/v2/Users/0000000000000000", "", 404, kError, "", true, "",
       "user not found"},
      {"patch text False", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"Replace","path":"Active","value":"False"}]})", 200, kUser,
       "mixed.case", false},
      {"patch text TRUE", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"replace","path":"active","value":"TRUE"}]})", 200, kUser,
       "mixed.case", true},
      {"patch number", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"replace","path":"active","value":1}]})", 200, kUser, "mixed.case",
       false},
      {"patch object active", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"replace","value":{"active":true}}]})", 200, kUser, "mixed.case",
       true},
      {"patch object without active", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"replace","value":{"displayName":"z"}}]})", 200, kUser, "mixed.case",
       true},
      {"patch remove skipped", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"remove","path":"active"}]})", 200, kUser, "mixed.case", true},
      {"patch bare false", "PATCH", "/scim/v2/Users/{id}",
       R"({"Operations":[{"op":"add","value":false}]})", 200, kUser, "mixed.case", false},
      {"patch bad body", "PATCH", "/scim/v2/Users/{id}", R"({"Operations":7})", 400, kError, "",
       true, "invalidSyntax"},
      {"patch unknown", "PATCH", "/scim/v2/Users/0000000000000000", R"({"Operations":[]})", 404,
       kError, "", true, "", "user not found"},
      {"put active", "PUT", "/scim/v2/Users/{id}",
       R"({"active":true,"userName":"renamed","displayName":"R"})", 200, kUser, "mixed.case", true},
      {"put unknown", "PUT", "/scim/v2/Users/0000000000000000", "{}", 404, kError, "", true, "",
       "user not found"},
      {"delete", "DELETE", "/scim/v2/Users/{id}", "", 204, ""},
      {"read after delete", "GET", "/scim/v2/Users/{id}", "", 200, kUser, "mixed.case", false},
      {"delete unknown", "DELETE", "/scim/v2/Users/0000000000000000", "", 404, kError, "", true, "",
       "user not found"},
  };
#pragma GCC diagnostic pop

  // Starts empty and is filled from the first user document, the "create" row. Rows run in order
  // and share the coordinator's state: the patches toggle active in turn, and "read after delete"
  // expects the user still present with active false.
  std::string id;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string path = row.path;
    // Replaces the first "{id}" (4 characters) with the captured id. If "create" failed, id is
    // empty and the path ends in "/Users/".
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
    auto resp = scim.Send(row.method, path, row.body);
    // A wrong status does not stop the row: the body is still checked, and printed on failure.
    EXPECT_EQ(resp.status, row.status) << resp.body;
    // Only the "delete" row has no schema. Its 204 must carry an empty body, and nothing else is
    // checked.
    if (row.schema.empty()) {
      EXPECT_EQ(resp.body, "");
      continue;
    }
    // Answers are expected as plain application/json, even though requests with a body send
    // application/scim+json.
    EXPECT_EQ(resp.headers.get("Content-Type"), "application/json");
    // Parsing without exceptions turns a malformed body into a discarded value. The ASSERT then
    // fails and ends the whole test, so later rows do not run.
    auto doc = nlohmann::json::parse(resp.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << resp.body;
    EXPECT_EQ(doc["schemas"], nlohmann::json::array({row.schema}));
    if (row.schema == kUser) {
      EXPECT_EQ(doc["userName"], row.user_name);
      EXPECT_EQ(doc["active"], row.active);
      EXPECT_EQ(doc["meta"], nlohmann::json({{"resourceType", "User"}}));
      // Exactly six top-level keys are allowed, and the id and displayName read below are among
      // them.
      EXPECT_EQ(doc.size(), 6u) << "no attribute beyond the six";
      // The first user answer supplies the id for every "{id}" row. Its displayName is built from
      // the name parts: givenName "Given" and familyName "Family" give "Given Family".
      if (id.empty()) {
        id = doc["id"];
        EXPECT_EQ(doc["displayName"], "Given Family");
      }
    } else if (row.schema == kList) {
      // For example, the quoted filter on "Mixed.Case" must find 1 user and the "nobody" filter 0.
      // The count is checked against both totalResults and the Resources array.
      EXPECT_EQ(doc["totalResults"], row.total);
      ASSERT_TRUE(doc["Resources"].is_array());
      EXPECT_EQ(doc["Resources"].size(), static_cast<size_t>(row.total));
    } else {
      // Error documents carry status as a string, e.g. "409" rather than 409.
      EXPECT_EQ(doc["status"], std::to_string(row.status));
      // Rows with no scimType, the 404 rows, require the key to be absent, not merely empty.
      if (row.scim_type.empty()) {
        EXPECT_FALSE(doc.contains("scimType"));
      } else {
        EXPECT_EQ(doc["scimType"], row.scim_type);
      }
      // An empty detail skips the check, as in "not JSON", whose wording is not pinned down.
      if (!row.detail.empty()) {
        EXPECT_EQ(doc["detail"], row.detail);
      }
    }
  }

  // Failures before the handler stay the frame's plain-text answers.
  ScimClient anonymous(coord->base_url(), "");
  auto resp = anonymous.Send("GET", "/scim/v2/Users");
  // An empty token must be refused with the exact plain-text body, including its trailing line
  // feed.
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "unauthorized: bearer token required\n");
}

}  // namespace
}  // namespace ludra::e2e
