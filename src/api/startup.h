// The coordinator's start-up steps between the command line and the listener: options, the main
// store with its files, the API server's settings, tenancy and the first administrator token.
// Each step answers its failure as the one-line message start-up prints before exiting 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/flags.h"
#include "store/store.h"
#include "update/selfupdate.h"

namespace ludra::api {

// The coordinator is configured by these options alone: no configuration file, no environment.
struct CoordinatorOptions {
  std::string db;
  std::string addr;
  std::string runner_bin;
  std::string blobs;
  bool auth = false;
  bool allow_signup = false;
  bool https_only = false;
  bool allow_loopback_endpoints = false;
  int64_t max_relayed_per_endpoint = 0;
  int64_t disk_reserve_mib = 0;
  int64_t party_disk_mib = 0;
  int64_t tracker_brief_max_bytes = 0;
  int64_t rate_limit = 0;
  std::string tenant;
  std::string tenant_root;
  std::string domain;
  std::string update_url;
  std::chrono::nanoseconds update_interval{0};
  bool update_now = false;
  std::string work_bin;
};

// Binds every option to its field, with the defaults and usage texts of the command line.
void DefineCoordinatorFlags(FlagSet& flags, CoordinatorOptions& o);

// Files kept beside the database: <db-dir> is the folder part of the --db path ("." for a bare
// file name).
struct CoordinatorPaths {
  std::string blob_dir;  // --blobs, else <db>.blobs
  // Without --blobs: <db-dir>/blobs, which the database keeps when it is already its file store
  // (installations from before each database had its own).
  std::string shared_blob_dir;
  std::string key_file;     // <db-dir>/secret.key
  std::string backups_dir;  // <db-dir>/backups
};
CoordinatorPaths DerivePaths(const CoordinatorOptions& o);

// Backups kept in the backups folder.
inline constexpr int kBackupKeep = 24;

// Makes this process the only coordinator on its database: an exclusive lock on the database
// file itself (so a link to it, or another spelling of its path, meets it too) and on
// "<db>.lock" beside it (what earlier versions take), and in multi-tenant mode on the tenant root
// folder itself (made when missing) and "<tenant root>.lock" beside it (a root beside which no
// file can be made goes without that one, logged); each tenant's database takes its own lock when
// it opens. Held while the descriptors answered stay open (the process's life). A second
// coordinator is refused with a message naming the holder's pid. Taken before the database is
// opened, so the second one never touches it.
[[nodiscard]] Result<std::vector<Fd>> HoldDatabaseLocks(const CoordinatorOptions& o);

// Opens the database, sets up the file store and the at-rest key, and encrypts stored plain
// secrets, logging "file store: ..." and "secrets-at-rest: ..." on the way. The main store is the
// one the pipeline reactor drives.
[[nodiscard]] Result<StoreRef> OpenMainStore(const CoordinatorOptions& o,
                                             const CoordinatorPaths& paths);

// The executable the coordinator distributes under name ("ludra-runner", "ludra-work"): a
// non-empty option value as it stands; else name beside self_exe when a file is there; else "".
std::string ResolveSibling(std::string_view option_value, std::string_view self_exe,
                           std::string_view name);
std::string resolveRunnerBin(std::string_view option_value);
std::string resolveWorkBin(std::string_view option_value);

// Gives the server its backups folder, distributed executables, authentication, sign-up, rate
// limit and the gateway's bounds.
void ConfigureServer(Server& server, const CoordinatorOptions& o, const CoordinatorPaths& paths);

// Multi-tenant mode when --tenant is exactly "multi" (a tenant store pool over --tenant-root and
// the shared-host mark), else single mode; logs which.
[[nodiscard]] Status ChooseTenancy(Server& server, const CoordinatorOptions& o);

// The self-update settings: the channel and interval from the options, this build's number, the
// standard logger, and the arguments (program name left out) a re-executed build starts with.
update::Options UpdateOptions(const CoordinatorOptions& o, std::vector<std::string> args);

// Makes sure an administrator can get in: when no unrevoked admin token exists, mints
// "bootstrap-admin" and logs its secret once (the store keeps only its hash).
[[nodiscard]] Status bootstrapAdmin(store::Store& st);

}  // namespace ludra::api
