// Reports: filing with its checks and defaults, filtered lists, status changes and the mirrored
// issue address.
#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

class ReportsTest : public CoreStoreTest {
 protected:
  // Files a report, leaving an empty project or status for CreateReport to fill in. On failure it
  // returns "" after recording a test failure.
  std::string File(std::string kind, std::string title, std::string project = "",
                   std::string status = "") {
    Report r;
    r.kind = std::move(kind);
    r.title = std::move(title);
    r.project = std::move(project);
    r.status = std::move(status);
    auto id = s().CreateReport(r);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // Returns the titles in list order; an empty kind, status or project does not narrow the list.
  std::vector<std::string> Titles(std::string_view kind, std::string_view status,
                                  std::string_view project) {
    std::vector<std::string> out;
    auto list = s().ListReports(kind, status, project);
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& r : *list) out.push_back(r.title);
    }
    return out;
  }
};

// The kind is checked first and case-sensitively, so "issue" with an empty title reports the kind.
// Every refusal is bad_input and inserts no row.
TEST_F(ReportsTest, FilingChecksKindBeforeTitle) {
  struct Case {
    std::string kind, title, want;
  } cases[] = {
      {"Bug", "t", "invalid report kind \"Bug\" (want bug|feature)"},
      {"", "t", "invalid report kind \"\" (want bug|feature)"},
      {"issue", "", "invalid report kind \"issue\" (want bug|feature)"},
      {"bug", "", "report title is required"},
  };
  for (const auto& c : cases) {
    Report r;
    r.kind = c.kind;
    r.title = c.title;
    auto id = s().CreateReport(r);
    ASSERT_FALSE(id) << c.kind;
    EXPECT_EQ(id.error().message, c.want);
    EXPECT_EQ(id.error().code, Errc::bad_input);
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM reports"), 0);
}

// The given id, gh_url and created time are all discarded. A new 16-character id is made, status
// defaults to "open" and project to "default", and created equals updated at filing.
TEST_F(ReportsTest, FilingFillsDefaultsAndIgnoresTheGivenId) {
  Report in;
  in.id = "given";
  in.kind = "feature";
  in.title = "Dark mode";
  in.body = "please";
  in.reporter = "ana";
  in.gh_url = "https://forge/issues/1";
  in.created = 5;
  int64_t before = unixNow();
  auto id = s().CreateReport(in);
  ASSERT_TRUE(id) << id.error();
  EXPECT_NE(*id, "given");
  EXPECT_EQ(id->size(), 16u);

  auto got = s().GetReport(*id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id, *id);
  EXPECT_EQ(got->status, "open");
  EXPECT_EQ(got->project, "default");
  EXPECT_EQ(got->gh_url, "");
  EXPECT_EQ(got->body, "please");
  EXPECT_EQ(got->reporter, "ana");
  EXPECT_GE(got->created, before);
  EXPECT_EQ(got->created, got->updated);

  // A status given at filing is stored without a membership test.
  for (const std::string status : {"triaged", "someday"}) {
    auto r = s().GetReport(File("bug", "b", "web", status));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->project, "web");
  }
}

TEST_F(ReportsTest, ListsAreNarrowedByEachGivenFilterNewestFirst) {
  std::string a = File("bug", "a", "", "");
  std::string b = File("feature", "b", "web", "");
  std::string c = File("bug", "c", "web", "done");
  std::string d = File("bug", "d", "", "");
  // Filing times out of filing order: the list follows the times.
  Exec("UPDATE reports SET created = 100 WHERE id = ?", {a});
  Exec("UPDATE reports SET created = 300 WHERE id = ?", {b});
  Exec("UPDATE reports SET created = 200 WHERE id = ?", {c});
  Exec("UPDATE reports SET created = 50 WHERE id = ?", {d});

  struct Case {
    std::string kind, status, project;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {"b", "c", "a", "d"}},
      {"bug", "", "", {"c", "a", "d"}},
      {"bug", "", "default", {"a", "d"}},
      {"", "done", "", {"c"}},
      {"", "open", "web", {"b"}},
      {"feature", "done", "web", {}},
      {"", "", "nowhere", {}},
      {"x' OR '1'='1", "", "", {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Titles(k.kind, k.status, k.project), k.want)
        << k.kind << "|" << k.status << "|" << k.project;
  }

  auto list = s().ListReports("", "", "nowhere");
  ASSERT_TRUE(list);
  // An empty result encodes as "[]".
  EXPECT_EQ(json::encode(*list), "[]");
}

TEST_F(ReportsTest, StatusChangesOnlyToKnownStates) {
  std::string id = File("bug", "crash");
  for (const std::string status : {"triaged", "done", "wontfix", "open", "open"}) {
    // updated is reset to 1 before each change, so a value above 1 shows every change, even "open"
    // to "open", sets a new time.
    Exec("UPDATE reports SET updated = 1 WHERE id = ?", {id});
    ASSERT_TRUE(s().SetReportStatus(id, status)) << status;
    auto r = s().GetReport(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_GT(r->updated, 1) << "updated is set even when the status stays";
  }

  Exec("UPDATE reports SET updated = 1 WHERE id = ?", {id});
  // Unknown or miscased states are refused with bad_input and leave status and updated untouched.
  for (const std::string status : {"closed", "Done", ""}) {
    auto st = s().SetReportStatus(id, status);
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().message,
              "invalid status \"" + status + "\" (want open|triaged|done|wontfix)");
    EXPECT_EQ(st.error().code, Errc::bad_input);
    // An invalid status is refused before a missing report is noticed.
    EXPECT_FALSE(s().SetReportStatus("missing", status).error().is_not_found());
  }
  EXPECT_EQ(s().GetReport(id)->status, "open");
  EXPECT_EQ(s().GetReport(id)->updated, 1);

  auto missing = s().SetReportStatus("missing", "done");
  ASSERT_FALSE(missing);
  // A valid status on a missing report fails with the plain not-found error.
  EXPECT_EQ(missing.error(), ErrNotFound());
}

TEST_F(ReportsTest, GetAndIssueAddress) {
  auto missing = s().GetReport("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound());

  std::string id = File("feature", "f");
  ASSERT_TRUE(s().SetReportGitHubURL(id, "https://forge/acme/web/issues/7"));
  // Setting the issue address of a missing report still succeeds.
  ASSERT_TRUE(s().SetReportGitHubURL("missing", "https://forge/x"));
  auto r = s().GetReport(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->gh_url, "https://forge/acme/web/issues/7");
  // The JSON keeps the field order shown and names the issue address ghUrl.
  EXPECT_EQ(json::encode(*r),
            R"({"id":")" + id + R"(","kind":"feature","title":"f","body":"","status":"open",)" +
                R"("reporter":"","project":"default","created":)" + std::to_string(r->created) +
                R"(,"updated":)" + std::to_string(r->updated) +
                R"(,"ghUrl":"https://forge/acme/web/issues/7"})");
}

}  // namespace
}  // namespace ludra::store::testing
