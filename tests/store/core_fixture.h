// A fresh store in a temporary folder, and small helpers for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::store::testing {

// The key tests seal secrets with.
inline const std::string kSecretKey(32, '\x07');

// Opens a stored "enc:v1:" text with kSecretKey, independently of the store's own reader; a text
// that does not open reads as a marker saying why.
inline std::string OpenSealed(const std::string& stored) {
  if (!stored.starts_with("enc:v1:")) return "<not sealed: " + stored + ">";
  auto raw = crypto::base64_decode(stored.substr(7));
  if (!raw || raw->size() < 12) return "<damaged>";
  auto plain = crypto::aes_gcm_open(kSecretKey, raw->substr(0, 12), raw->substr(12));
  return plain ? *plain : "<unopenable>";
}

inline StrList L(std::initializer_list<std::string> items) {
  return StrList(std::vector<std::string>(items));
}

class CoreStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/ludra.db";
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
  }

  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
  }

  Store& s() { return *store_; }

  // Closes the store and opens the same file again.
  void Reopen() {
    if (store_) {
      ASSERT_TRUE(store_->Close());
    }
    store_.reset();
    auto st = Store::Open(path_);
    ASSERT_TRUE(st) << st.error();
    store_ = std::move(*st);
  }

  // Builds a database file the way an older coordinator left it, then opens it as a Store.
  void OpenOldFile(std::string_view old_schema) {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    std::filesystem::remove(path_);
    auto db = Db::Open(path_);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->ExecBatch(old_schema));
    ASSERT_TRUE((*db)->Close());
    Reopen();
  }

  // Runs one statement directly on the connection, for rows the operations cannot make.
  void Exec(std::string_view sql, Params params = {}) {
    auto r = s().DbForTest().Exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  // One integer from a query, or -1 when it yields no row.
  int64_t QueryInt(std::string_view sql, Params params = {}) {
    int64_t v = -1;
    auto st = s().DbForTest().Query(sql, params, [&](Row& r) -> Status {
      v = ColInt(r, 0);
      return {};
    });
    EXPECT_TRUE(st) << sql << ": " << st.error();
    return v;
  }

  std::string QueryText(std::string_view sql, Params params = {}) {
    std::string v = "<no row>";
    auto st = s().DbForTest().Query(sql, params, [&](Row& r) -> Status {
      v = ColText(r, 0);
      return {};
    });
    EXPECT_TRUE(st) << sql << ": " << st.error();
    return v;
  }

  std::string NewTask(Task t) {
    auto id = s().CreateTask(std::move(t));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  std::string NewWorker(std::string_view name, StrList caps) {
    auto w = s().RegisterWorker(name, caps);
    EXPECT_TRUE(w) << w.error();
    return w ? w->id : std::string();
  }

  // The kinds of every event so far, oldest first.
  std::vector<std::string> EventKinds() {
    std::vector<std::string> kinds;
    auto ev = s().EventsSince(0);
    EXPECT_TRUE(ev) << ev.error();
    if (ev) {
      for (const auto& e : *ev) kinds.push_back(e.kind);
    }
    return kinds;
  }

  ludra::testing::TempDir tmp_{"ludra-store"};
  const std::string dir_ = tmp_.path();
  std::string path_;
  std::unique_ptr<Store> store_;
};

// Runs read on a thread of its own while another thread holds the store's connection in the
// middle of a transaction that has run write; that transaction commits once read has answered, or
// after a generous bound when read waits for the writer. Answers whether read answered while the
// writer held on, and its answer.
template <class Read>
auto ReadWhileWriterHolds(Store& s, std::string_view write, Read read)
    -> std::pair<bool, decltype(read())> {
  std::promise<void> in_transaction;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    bool holding = false;
    auto st = s.DbForTest().Transaction([&]() -> Status {
      auto r = s.DbForTest().Exec(write);
      if (!r) return fail(r.error());
      holding = true;
      in_transaction.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(st) << write << ": " << st.error();
    if (!holding) in_transaction.set_value();
  });
  in_transaction.get_future().wait();
  auto answer = std::async(std::launch::async, std::move(read));
  bool answered = ludra::testing::WaitUntil(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  release.set_value();
  writer.join();
  return {answered, answer.get()};
}

inline Task MakeTask(std::string brief, int64_t priority, StrList caps = {}, StrList deps = {},
                     std::string project = "") {
  Task t;
  t.brief = std::move(brief);
  t.type = "prompt";
  t.priority = priority;
  t.required_caps = std::move(caps);
  t.deps = std::move(deps);
  t.project = std::move(project);
  return t;
}

}  // namespace ludra::store::testing
