#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "store/store.h"

namespace ludra::store {
namespace {

class PipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ludra-pipelines-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::Open(dir_ + "/ludra.db");
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string newTask(const std::string& brief, const std::string& pipeline = "") {
    Task t;
    t.brief = brief;
    t.type = "execute";
    t.pipeline = pipeline;
    auto id = store_->CreateTask(t);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(PipelinesTest, StartTwiceKeepsTheFirstRow) {
  ASSERT_TRUE(store_->StartPipeline("p1", "execute-review"));
  ASSERT_TRUE(store_->SetDraftTask("p1", "d1"));
  ASSERT_TRUE(store_->StartPipeline("p1", "draft-review"));

  auto p = store_->PipelineFor("p1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->parent_task, "p1");
  EXPECT_EQ(p->template_name, "execute-review");
  EXPECT_EQ(p->draft_task, "d1");
  EXPECT_EQ(p->review_task, "");
  EXPECT_EQ(p->attempts, 0);
  EXPECT_EQ(p->status, "active");
  EXPECT_GT(p->updated, 0);
  EXPECT_EQ(p->review_stage, 0);
  EXPECT_EQ(p->continuations, 0);
  EXPECT_TRUE(p->subtasks.empty());
  EXPECT_EQ(json::encode(p->subtasks), "[]");  // read from the column, so present
}

TEST_F(PipelinesTest, ChangesSetTheirFieldAndCountInTheStatement) {
  ASSERT_TRUE(store_->StartPipeline("p1", "plan-execute"));
  ASSERT_TRUE(store_->SetReviewTask("p1", "r1"));
  ASSERT_TRUE(store_->SetReviewStage("p1", 2));
  ASSERT_TRUE(store_->SetPipelineStatus("p1", "approved"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->IncrementAttempts("p1"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_->IncrementContinuations("p1"));
  ASSERT_TRUE(store_->SetSubtasks("p1", StrList{"s1", "s2"}));

  auto p = store_->PipelineFor("p1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->review_task, "r1");
  EXPECT_EQ(p->review_stage, 2);
  EXPECT_EQ(p->status, "approved");
  EXPECT_EQ(p->attempts, 3);
  EXPECT_EQ(p->continuations, 2);
  EXPECT_EQ(p->subtasks, (StrList{"s1", "s2"}));
}

TEST_F(PipelinesTest, ChangesOfAParentWithoutARowAreNotFound) {
  struct Case {
    std::string want;
    std::function<Status(Store&)> op;
  };
  const Case cases[] = {
      {"set pipeline draft_task for \"nope\": not found",
       [](Store& s) { return s.SetDraftTask("nope", "d"); }},
      {"set pipeline review_task for \"nope\": not found",
       [](Store& s) { return s.SetReviewTask("nope", "r"); }},
      {"set pipeline review_stage for \"nope\": not found",
       [](Store& s) { return s.SetReviewStage("nope", 1); }},
      {"set pipeline status for \"nope\": not found",
       [](Store& s) { return s.SetPipelineStatus("nope", "done"); }},
      {"increment pipeline attempts for \"nope\": not found",
       [](Store& s) { return s.IncrementAttempts("nope"); }},
      {"increment pipeline continuations for \"nope\": not found",
       [](Store& s) { return s.IncrementContinuations("nope"); }},
      {"set pipeline subtasks for \"nope\": not found",
       [](Store& s) { return s.SetSubtasks("nope", StrList{"a"}); }},
  };
  for (const Case& c : cases) {
    Status st = c.op(*store_);
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().is_not_found()) << c.want;
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST_F(PipelinesTest, ReadsOfMissingRowsWrapNotFound) {
  auto p = store_->PipelineFor("nope");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is_not_found());
  EXPECT_EQ(p.error().message, "pipeline for \"nope\": not found");

  auto r = store_->PipelineByReviewTask("r\"x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message, "pipeline by review task \"r\\\"x\": not found");
}

TEST_F(PipelinesTest, ClearingTheReviewTaskUnlinksIt) {
  ASSERT_TRUE(store_->StartPipeline("p1", "execute-review"));
  ASSERT_TRUE(store_->SetReviewTask("p1", "r1"));
  auto found = store_->PipelineByReviewTask("r1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->parent_task, "p1");

  ASSERT_TRUE(store_->SetReviewTask("p1", ""));
  auto gone = store_->PipelineByReviewTask("r1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_not_found());
}

TEST_F(PipelinesTest, ListsByState) {
  ASSERT_TRUE(store_->StartPipeline("a", "draft-review"));
  ASSERT_TRUE(store_->StartPipeline("b", "draft-review"));
  ASSERT_TRUE(store_->StartPipeline("c", "draft-review"));
  ASSERT_TRUE(store_->SetPipelineStatus("b", "approved"));

  auto active = store_->ActivePipelines();
  ASSERT_TRUE(active) << active.error();
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].parent_task, "a");
  EXPECT_EQ((*active)[1].parent_task, "c");

  auto approved = store_->PipelinesByStatus("approved");
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_EQ(approved->size(), 1u);
  EXPECT_EQ((*approved)[0].parent_task, "b");

  auto none = store_->PipelinesByStatus("failed");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(PipelinesTest, LandOnlyAnApprovedPipeline) {
  std::string parent = newTask("change it", "execute-review");
  std::string draft = newTask("execute stage");
  ASSERT_TRUE(store_->CompleteTask(draft, "branch=ludra/x committed=true passed=true"));
  ASSERT_TRUE(store_->StartPipeline(parent, "execute-review"));
  ASSERT_TRUE(store_->SetDraftTask(parent, draft));

  auto refused = store_->LandPipeline(parent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "pipeline for \"" + parent + "\" is \"active\", not approved — nothing to land");
  auto still = store_->GetTask(parent);
  ASSERT_TRUE(still) << still.error();
  EXPECT_NE(still->status, "done");

  auto before = store_->EventsSince(0);
  ASSERT_TRUE(before) << before.error();
  int64_t last = before->empty() ? 0 : before->back().id;

  ASSERT_TRUE(store_->SetPipelineStatus(parent, "approved"));
  auto landed = store_->LandPipeline(parent);
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_EQ(*landed, "branch=ludra/x committed=true passed=true");

  auto t = store_->GetTask(parent);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->result_ref, *landed);
  auto p = store_->PipelineFor(parent);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->status, "done");
  auto events = store_->EventsSince(last);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].kind, "task.completed");
  EXPECT_EQ((*events)[0].task_id, parent);

  auto again = store_->LandPipeline(parent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "pipeline for \"" + parent + "\" is \"done\", not approved — nothing to land");
}

TEST_F(PipelinesTest, LandWithoutAReadableDraftGivesAnEmptyResult) {
  for (std::string draft : {"", "no-such-task"}) {
    std::string parent = newTask("draft: " + draft, "draft-review");
    ASSERT_TRUE(store_->StartPipeline(parent, "draft-review"));
    if (!draft.empty()) {
      ASSERT_TRUE(store_->SetDraftTask(parent, draft));
    }
    ASSERT_TRUE(store_->SetPipelineStatus(parent, "approved"));
    auto landed = store_->LandPipeline(parent);
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_EQ(*landed, "") << draft;
    auto t = store_->GetTask(parent);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->status, "done") << draft;
  }
}

TEST_F(PipelinesTest, LandWithoutARowIsNotFound) {
  auto r = store_->LandPipeline("nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message, "pipeline for \"nope\": not found");
}

}  // namespace
}  // namespace ludra::store
