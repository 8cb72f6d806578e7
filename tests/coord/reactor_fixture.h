// A reactor over a fresh store in a temporary folder, and a readable picture of the board: every
// task in creation order named T0, T1, ... with the ids inside its lists replaced by those names.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "coord/parse.h"
#include "coord/reactor.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace ludra::coord::testing {

inline records::StrList L(std::vector<std::string> items) {
  return records::StrList(std::move(items));
}

class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.file("ludra.db"));
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
    store_->SetReactorDriven(true);
    reactor_ = std::make_unique<Reactor>(*store_);
  }

  void TearDown() override {
    reactor_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
  }

  store::Store& st() { return *store_; }
  Reactor& reactor() { return *reactor_; }

  void Tick() {
    auto s = reactor_->Tick();
    ASSERT_TRUE(s) << s.error();
  }

  // A parent of the given pipeline: type "coding", priority 2, project "proj", one reference.
  std::string AddParent(std::string_view pipeline, std::string brief = "build it",
                        records::StrList deps = {}) {
    records::Task t;
    t.brief = std::move(brief);
    t.type = "coding";
    t.priority = 2;
    t.pipeline = std::string(pipeline);
    t.deps = std::move(deps);
    t.context_refs = L({"r1"});
    t.project = "proj";
    auto id = st().CreateTask(std::move(t));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  void Exec(std::string_view sql) {
    auto r = st().DbForTest().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  // Every task id in creation order.
  std::vector<std::string> TaskIds() {
    std::vector<std::string> ids;
    auto s = st().DbForTest().Query("SELECT id FROM tasks ORDER BY rowid", {},
                                    [&](store::Row& r) -> Status {
                                      ids.push_back(store::ColText(r, 0));
                                      return {};
                                    });
    EXPECT_TRUE(s) << s.error();
    return ids;
  }

  // The id of the task named "T<n>".
  std::string Id(std::string_view name) {
    auto ids = TaskIds();
    size_t n = std::stoul(std::string(name.substr(1)));
    EXPECT_LT(n, ids.size()) << name;
    return n < ids.size() ? ids[n] : std::string();
  }

  std::string Name(const std::string& id) {
    if (id.empty()) return "-";
    auto ids = TaskIds();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return "T" + std::to_string(i);
    }
    return "?" + id;
  }

  std::string Names(const records::StrList& ids) {
    std::vector<std::string> names;
    for (const auto& id : ids) names.push_back(Name(id));
    return fmt::list(names);
  }

  // One line per task: name, type, capabilities, state, dependencies, references and brief; a
  // pipeline parent also shows its pipeline and result. A plan stage's brief is shown as
  // "PLAN <task>".
  std::vector<std::string> Board() {
    std::vector<std::string> lines;
    for (const std::string& id : TaskIds()) {
      auto t = st().GetTask(id);
      EXPECT_TRUE(t) << t.error();
      if (!t) continue;
      std::string brief = NameIds(t->brief);
      size_t at = brief.rfind("TASK: ");
      if (at != std::string::npos && brief == planPrompt(brief.substr(at + 6))) {
        brief = "PLAN " + brief.substr(at + 6);
      }
      std::string refs;
      for (const auto& r : t->context_refs) {
        bool plain = r.find_first_of(" \n") == std::string::npos;
        refs += (refs.empty() ? "" : " ") + (plain ? r : fmt::quote(r));
      }
      std::string line = Name(id) + " " + t->type + " " + fmt::list(t->required_caps) + " " +
                         t->status + " deps=" + Names(t->deps) + " refs=[" + refs + "] " +
                         fmt::quote(brief);
      if (!t->pipeline.empty()) line += " " + t->pipeline + " -> " + fmt::quote(t->result_ref);
      lines.push_back(line);
    }
    return lines;
  }

  // text with every task id in it replaced by the task's name.
  std::string NameIds(std::string text) {
    auto ids = TaskIds();
    for (size_t i = 0; i < ids.size(); ++i) {
      for (size_t at = text.find(ids[i]); at != std::string::npos; at = text.find(ids[i], at)) {
        text.replace(at, ids[i].size(), "T" + std::to_string(i));
      }
    }
    return text;
  }

  // The parent's pipeline row in one line.
  std::string PipelineOf(const std::string& parent) {
    auto p = st().PipelineFor(parent);
    if (!p) return "none";
    return p->status + " attempts=" + std::to_string(p->attempts) +
           " continuations=" + std::to_string(p->continuations) +
           " stage=" + std::to_string(p->review_stage) + " draft=" + Name(p->draft_task) +
           " review=" + Name(p->review_task) + " subtasks=" + Names(p->subtasks);
  }

  std::string StatusOf(const std::string& id) {
    auto t = st().GetTask(id);
    return t ? t->status : "<" + t.error().message + ">";
  }

 private:
  ludra::testing::TempDir dir_{"ludra-coord"};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Reactor> reactor_;
};

}  // namespace ludra::coord::testing
