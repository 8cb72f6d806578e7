// The wire form of every record with nothing set: which lists and maps go out as null and which
// as [] or {}. A change to a field's type or default that changes what a peer receives shows here.
#include "records/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "records/audit.h"
#include "records/auth.h"
#include "records/coordination.h"
#include "records/diag.h"
#include "records/file.h"
#include "records/integrations.h"
#include "records/land.h"
#include "records/ledger.h"
#include "records/pipeline.h"
#include "records/project.h"
#include "records/report.h"
#include "records/settings.h"
#include "records/task.h"
#include "records/worker.h"

namespace ludra::records {
namespace {

// One record type's check: got is what json::encode made of a value-initialized T, want is the
// exact text a peer should receive, and name labels a failure.
struct Case {
  std::string name;
  // Filled in once, when the table is built, not when the comparison runs.
  std::string got;
  std::string want;
};

// Builds a Case by encoding T{}, so T must be default-constructible and its defaults are exactly
// what the row pins. Whole strings are compared, so member order, spelling, spacing and number
// form all count. For example, ProfileEndpoint's baseURL and TrackerConfig's baseUrl are each held
// to their own spelling, and every unset number must go out as a bare 0.
template <class T>
Case Of(std::string name, std::string want) {
  return Case{std::move(name), json::encode(T{}), std::move(want)};
}

// A record left out of the table goes unchecked, so each record a peer receives needs a row here.
// A row fails with the record's name when a changed default or field type alters its text.
TEST(RecordWireTest, EveryRecordWithNothingSet) {
  // In every expected string, the members written as null are the only ones that are neither
  // strings, numbers nor booleans; no member is written as [] or {}. A peer reading Claim.paths,
  // Task.deps or Worker.metadata from an unset record must therefore accept null. A change that
  // made any of them encode as [] or {} fails its row.
  const std::vector<Case> cases = {
      Of<AuditEntry>(
          "AuditEntry",
          R"({"id":0,"ts":0,"actor":"","action":"","target":"","status":0,"project":""})"),
      Of<Principal>("Principal",
                    R"({"id":"","name":"","role":"","project":"","expires":0,"account":""})"),
      Of<TokenInfo>("TokenInfo",
                    R"({"id":"","name":"","role":"","project":"","created":0,"revoked":false})"),
      Of<Account>(
          "Account",
          R"({"id":"","username":"","displayName":"","role":"","project":"","created":0,"disabled":false})"),
      Of<Claim>(
          "Claim",
          R"({"id":"","project":"","worker":"","paths":null,"branch":"","note":"","created":0})"),
      Of<Fact>("Fact", R"({"project":"","key":"","value":"","updated":0})"),
      Of<Message>(
          "Message",
          R"({"id":"","project":"","sender":"","recipient":"","body":"","kind":"","acked":false,"ts":0})"),
      Of<Job>(
          "Job",
          R"({"name":"","project":"","host":"","schedule":"","recipe":"","status":"","updated":0})"),
      Of<DiagEntry>(
          "DiagEntry",
          "{\"id\":0,\"ts\":0,\"level\":\"\",\"component\":\"\",\"event\":\"\",\"taskId\":\"\","
          "\"taskType\":\"\",\"project\":\"\",\"worker\":\"\",\"model\":\"\",\"stage\":\"\","
          "\"durMs\":0,\"tokensIn\":0,\"tokensOut\":0,\"errClass\":\"\",\"detail\":\"\"}"),
      Of<File>(
          "File",
          R"({"id":"","taskId":"","name":"","sha256":"","size":0,"mode":"","src":"","kind":"","created":0})"),
      Of<NotifyTarget>(
          "NotifyTarget",
          R"({"project":"","target":"","url":"","token":"","channel":"","recipients":"","minSeverity":""})"),
      Of<TrackerConfig>(
          "TrackerConfig",
          "{\"project\":\"\",\"provider\":\"\",\"baseUrl\":\"\",\"email\":\"\",\"token\":\"\","
          "\"query\":\"\",\"label\":\"\",\"statusStart\":\"\",\"statusDone\":\"\"}"),
      Of<LandPolicy>("LandPolicy", R"({"project":"","minApprovers":0,"allowedLanders":null})"),
      Of<LedgerEntry>(
          "LedgerEntry",
          R"({"id":0,"taskId":"","endpointId":"","stage":"","tokensIn":0,"tokensOut":0,"cost":0,"frontierEquivCost":0,"ts":0})"),
      Of<DayCost>("DayCost", R"({"day":"","avoided":0,"spent":0})"),
      Of<CostSummary>("CostSummary", R"({"frontierAvoided":0,"frontierSpent":0,"byDay":null})"),
      Of<ModelCapability>("ModelCapability", R"({"model":"","score":0,"updated":0})"),
      Of<Pipeline>(
          "Pipeline",
          R"({"parentTask":"","template":"","draftTask":"","reviewTask":"","attempts":0,"status":"","updated":0,"reviewStage":0,"continuations":0,"subtasks":null})"),
      Of<Project>("Project", R"({"name":"","created":0})"),
      Of<ProjectPolicy>("ProjectPolicy", R"({"project":"","localOnly":false})"),
      Of<Budget>("Budget", R"({"project":"","monthlyLimit":0,"alertPct":0,"hardStop":false})"),
      Of<Report>(
          "Report",
          R"({"id":"","kind":"","title":"","body":"","status":"","reporter":"","project":"","created":0,"updated":0,"ghUrl":""})"),
      Of<ProfileEndpoint>(
          "ProfileEndpoint",
          R"({"provider":"","baseURL":"","model":"","apiKey":"","tier":0,"costInPerMtok":0,"costOutPerMtok":0})"),
      Of<EnrollProfile>(
          "EnrollProfile",
          R"({"capabilities":null,"reviewCaps":null,"frontierRefInPerMtok":0,"frontierRefOutPerMtok":0,"pollIntervalSec":0,"heartbeatIntervalSec":0,"frontierEndpoints":null})"),
      Of<SSOConfig>(
          "SSOConfig",
          R"({"issuer":"","clientId":"","clientSecret":"","redirectUrl":"","defaultRole":"","defaultProject":"","enabled":false})"),
      Of<SAMLConfig>(
          "SAMLConfig",
          R"({"spEntityId":"","acsUrl":"","idpMetadataUrl":"","idpMetadataXml":"","spCert":"","spKey":"","defaultRole":"","defaultProject":"","allowIdpInitiated":false,"enabled":false})"),
      Of<Task>(
          "Task",
          "{\"id\":\"\",\"brief\":\"\",\"type\":\"\",\"priority\":0,\"requiredCaps\":null,"
          "\"pipeline\":\"\",\"status\":\"\",\"assignedWorker\":\"\",\"deps\":null,\"contextRefs\":"
          "null,\"resultRef\":\"\",\"created\":0,\"updated\":0,\"project\":\"\"}"),
      Of<IdAnswer>("IdAnswer", R"({"id":""})"),
      Of<RegisterBody>("RegisterBody", R"({"name":"","capabilities":null})"),
      Of<HeartbeatBody>("HeartbeatBody", R"({"status":""})"),
      Of<AvailabilityBody>("AvailabilityBody", R"({"available":false})"),
      Of<CompleteBody>("CompleteBody", R"({"resultRef":""})"),
      Of<FailBody>("FailBody", R"({"reason":""})"),
      Of<ProjectBody>("ProjectBody", R"({"project":""})"),
      Of<ClaimBody>("ClaimBody", R"({"worker":""})"),
      Of<VerdictBody>("VerdictBody", R"({"verdict":""})"),
      Of<LandBody>("LandBody", R"({"branch":"","base":""})"),
      Of<LandAnswer>("LandAnswer", R"({"result":"","merged":""})"),
      Of<CreateAccountBody>(
          "CreateAccountBody",
          R"({"username":"","password":"","displayName":"","role":"","project":""})"),
      Of<CreateTokenBody>("CreateTokenBody", R"({"name":"","role":"","project":""})"),
      Of<CreateTokenAnswer>("CreateTokenAnswer", R"({"id":"","secret":""})"),
      Of<RunnerVersionAnswer>("RunnerVersionAnswer", R"({"version":"","sha256":""})"),
      Of<Worker>(
          "Worker",
          R"({"id":"","name":"","capabilities":null,"status":"","lastHeartbeat":0,"metadata":null})"),
      Of<Endpoint>(
          "Endpoint",
          R"({"id":"","provider":"","address":"","model":"","costInPerMtok":0,"costOutPerMtok":0,"capabilityTier":0,"context":0,"machine":"","available":false})"),
      Of<Event>("Event", R"({"id":0,"kind":"","taskId":"","workerId":"","data":"","ts":0})"),
  };
  // EXPECT rather than ASSERT, so every mismatching record is reported in one run, each labelled
  // with its name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace ludra::records
