// The coordinator's store of record: one SQLite file, one connection.
//
// Threading: one Store serves every thread of its process. All statements run on the one
// connection under Db's mutex, one at a time, each reading its rows to the end. claim_mu_ makes each
// dispatch decision one critical section; audit_mu_ does the same for audit appends. Lock order:
// claim_mu_ / audit_mu_ before the connection mutex; no store call holds the connection across
// another store call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/records/codecs.h"

namespace ludra::store {

// The single not-found value; wrapped behind an operation's prefix it stays not-found.
Error ErrNotFound();

// A new 16-character lower-case hexadecimal identifier from 8 random bytes.
std::string genID();

// The current time in Unix seconds.
int64_t unixNow();

class Store {
 public:
  // Opens or creates the database file, applies the schema and every migration.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sets the file-store folder and creates it (mode 0755); the field is set either way.
  [[nodiscard]] Status SetBlobDir(const std::string& dir);
  const std::string& BlobDir() const { return blob_dir_; }

  // Sets the key for secrets at rest; empty keeps secrets in plain text.
  void SetSecretKey(std::string key) { secret_key_ = std::move(key); }

  // Whether the pipeline reactor drives this database. When it does, dispatch holds back a queued
  // parent of a pipeline template until the reactor has taken it up. Tenant stores leave it off.
  void SetReactorDriven(bool on) { reactor_driven_ = on; }
  bool ReactorDriven() const { return reactor_driven_; }

  [[nodiscard]] Status Close();

  // Area sections: each area's .cpp adds its declarations in its own section below.

  // ---- workers, endpoints and events (workers.cpp, events.cpp) ----

  // ---- tasks (tasks.cpp) ----

  // ---- dispatch (dispatch.cpp) ----

  // ---- settings and frontier mode (settings.cpp) ----

  // ---- projects and data policy (projects.cpp) ----

  // ---- budgets (budgets.cpp) ----

  // ---- pipelines (pipelines.cpp) ----

  // ---- cost ledger, capability scores, endpoint routing (ledger.cpp) ----

  // ---- secrets at rest (secrets.cpp) ----

  // ---- enrolment profile, SSO and SAML records (sso.cpp) ----

  // ---- land policy and approvals (land.cpp) ----

  // Tests reach the connection directly to set up rows the operations cannot make.
  Db& DbForTest() { return *db_; }

 private:
  explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}

  // Set at construction.
  std::unique_ptr<Db> db_;

  // Set once before serving, read afterwards.
  std::string blob_dir_;
  std::string secret_key_;
  bool reactor_driven_ = false;

  std::mutex claim_mu_;  // dispatch decisions
  std::mutex audit_mu_;  // audit appends
};

}  // namespace ludra::store
