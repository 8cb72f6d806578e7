#include "api/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "api/model_pool.h"
#include "api/relay.h"
#include "api/tenancy.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process_lock.h"
#include "records/auth.h"
#include "tracker/tracker.h"
#include "version/version.h"

namespace ludra::api {

void DefineCoordinatorFlags(FlagSet& flags, CoordinatorOptions& o) {
  flags.string_var(&o.db, "db", "ludra.db", "path to the SQLite database file");
  flags.string_var(&o.addr, "addr", ":7000", "address the HTTP server listens on");
  flags.string_var(&o.runner_bin, "runner-bin", "",
                   "ludra-runner binary to serve for runner self-update (default: alongside this "
                   "binary)");
  flags.string_var(&o.blobs, "blobs", "",
                   "directory for the file store (default: <db>.blobs beside the database, or "
                   "<db-dir>/blobs where that one is already this database's; point at a NAS "
                   "mount for capacity)");
  flags.bool_var(&o.allow_loopback_endpoints, "allow-loopback-endpoints", false,
                 "let the gateway, chat proxy and sign-on reach endpoints on this machine "
                 "(single-machine trials and tests; never with runners you do not trust)");
  flags.int_var(&o.max_relayed_per_endpoint, "max-relayed-per-endpoint",
                static_cast<int64_t>(kDefaultMaxRelayedPerEndpoint),
                "chat calls in flight to one model endpoint at once; past it a call is answered "
                "503 (bounds a loop through a hop that drops the relay mark)");
  flags.int_var(&o.disk_reserve_mib, "disk-reserve-mib", 128,
                "free space in MiB kept on the database's and the file store's disks for claims, "
                "completions and the audit: uploads, new tasks and backups that would take it "
                "are refused (507)");
  flags.int_var(&o.party_disk_mib, "party-disk-mib", 4096,
                "disk space in MiB one user or token may fill with uploads, and apart from them "
                "with its kept backups (its oldest go first); an upload past it is refused (507); "
                "administrators are not bound (0: no bound)");
  flags.int_var(&o.tracker_brief_max_bytes, "tracker-brief-max-bytes",
                static_cast<int64_t>(tracker::kDefaultBriefMaxBytes),
                "longest brief a tracker item makes, in bytes; a longer title is cut and the "
                "brief says so");
  flags.bool_var(&o.auth, "auth", false,
                 "enforce token/role auth on all endpoints (required before remote exposure)");
  flags.bool_var(&o.allow_signup, "allow-signup", false,
                 "open self-service account registration (POST /signup); default "
                 "admin-provisioned only");
  flags.bool_var(&o.https_only, "https-only", false,
                 "browsers reach this coordinator over https only (a TLS proxy in front): session "
                 "cookies carry Secure; without it they do when a proxy on this machine sends "
                 "X-Forwarded-Proto: https");
  flags.int_var(&o.rate_limit, "rate-limit", 1200,
                "max requests/minute per credential-or-IP (0 disables); protects against "
                "floods/brute-force");
  flags.string_var(&o.tenant, "tenant", "single",
                   "tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants)");
  flags.string_var(&o.tenant_root, "tenant-root", "", "multi: directory holding per-tenant DBs");
  flags.string_var(&o.domain, "domain", "",
                   "multi: base domain for subdomain tenant routing (e.g. ludra.example.com)");
  flags.string_var(&o.update_url, "update-url", "",
                   "self-update channel base URL serving /manifest and /binary (e.g. "
                   "http://peer-coordinator:7080/update or https://dist.example.com/ludra). Empty "
                   "disables.");
  flags.duration_var(&o.update_interval, "update-interval", std::chrono::hours(24),
                     "how often to check the update channel");
  flags.bool_var(&o.update_now, "update-now", false,
                 "check the update channel once, apply if newer, then exit (does not start the "
                 "server)");
  flags.string_var(&o.work_bin, "work-bin", "",
                   "ludra-work binary to distribute at /update/work/* (default: alongside this "
                   "binary if present)");
}

CoordinatorPaths DerivePaths(const CoordinatorOptions& o) {
  std::string db_dir = path::dir(o.db);
  CoordinatorPaths p;
  p.blob_dir = o.blobs.empty() ? o.db + ".blobs" : o.blobs;
  if (o.blobs.empty()) p.shared_blob_dir = path::join(db_dir, "blobs");
  p.key_file = path::join(db_dir, "secret.key");
  p.backups_dir = path::join(db_dir, "backups");
  return p;
}

namespace {

// The refusal of a lock another coordinator holds, or the failure to take it.
Error LockRefused(std::string_view what, const Error& e) {
  if (e.code == Errc::conflict) {
    return Error{Errc::conflict, std::string(what) + " is in use by another coordinator (" +
                                     e.message + "); stop it first"};
  }
  return wrap(std::string(what) + ": lock", e);
}

// No descriptor (and no failure) when the folder is missing: opening the database then fails
// with its own message.
Result<Fd> HoldLock(const std::string& lock, std::string_view what) {
  auto held = hold_process_lock(lock);
  if (held) return held;
  if (held.error().is_not_found()) return Fd();
  if (held.error().code == Errc::conflict) {
    return fail(LockRefused(
        what, Error{Errc::conflict, "lock " + fmt::quote(lock) + " " + held.error().message}));
  }
  return fail(LockRefused(what, held.error()));
}

// The lock on the file or folder itself, whatever name reached it; none (and no failure) when
// its folder is missing, as above.
Result<Fd> HoldFile(const std::string& file, bool create, std::string_view what) {
  auto held = hold_file_lock(file, create);
  if (held) return held;
  if (held.error().is_not_found()) return Fd();
  return fail(LockRefused(what, held.error()));
}

}  // namespace

Result<std::vector<Fd>> HoldDatabaseLocks(const CoordinatorOptions& o) {
  std::vector<Fd> held;
  const std::string db_what = "database " + fmt::quote(o.db);
  // The database file itself: a symbolic or hard link to it, or another spelling of its path,
  // meets the same lock. Then "<db>.lock" beside it, which coordinators of earlier versions take.
  auto file = HoldFile(o.db, true, db_what);
  if (!file) return fail(file.error());
  held.push_back(std::move(*file));
  auto named = HoldLock(o.db + ".lock", db_what);
  if (!named) return fail(named.error());
  held.push_back(std::move(*named));
  if (o.tenant == "multi" && !o.tenant_root.empty()) {
    const std::string root_what = "tenant root " + fmt::quote(o.tenant_root);
    // The root folder itself, however it is reached; every tenant's database takes its own lock
    // too when it opens.
    if (auto st = fs::make_dirs(o.tenant_root, 0755); !st) {
      return fail(wrap(root_what, st.error()));
    }
    auto root_lock = HoldFile(o.tenant_root, false, root_what);
    if (!root_lock) return fail(root_lock.error());
    held.push_back(std::move(*root_lock));
    // Beside the root, not in it (every entry of the root is a tenant), for earlier versions.
    std::string root = o.tenant_root;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    auto lock = HoldLock(root + ".lock", root_what);
    if (!lock && lock.error().code == Errc::conflict) return fail(lock.error());
    // Where no file can be made beside the root, the locks above are the guard.
    if (!lock) log::line("tenancy: " + lock.error().message);
    if (lock) held.push_back(std::move(*lock));
  }
  return held;
}

Result<StoreRef> OpenMainStore(const CoordinatorOptions& o, const CoordinatorPaths& paths) {
  auto opened = store::Store::Open(o.db);
  if (!opened) return fail(Error::other("open store: " + opened.error().message));
  StoreRef st(std::move(*opened));
  // From here on a failure ends the process without closing the database.
  // An installation whose database already has the folder every database in this folder once
  // shared keeps it; a new one gets a folder named after its own file, which no other database
  // in the folder can be given by default.
  const std::string blob_dir =
      !paths.shared_blob_dir.empty() && st->KeepsBlobDir(paths.shared_blob_dir)
          ? paths.shared_blob_dir
          : paths.blob_dir;
  if (Status s = st->SetBlobDir(blob_dir); !s) {
    return fail(Error::other("blob dir " + fmt::quote(blob_dir) + ": " + s.error().message));
  }
  log::line("file store: " + blob_dir);
  // A backup a crash cut short was never named as one; what it left goes before any new backup.
  if (auto removed = store::RemoveUnfinishedBackups(st->BackupDir()); !removed) {
    log::line("backups: " + removed.error().message);
  } else if (*removed > 0) {
    log::line("backups: removed " + std::to_string(*removed) + " file(s) of unfinished backups");
  }
  auto key = store::LoadOrCreateKey(paths.key_file);
  if (!key) {
    return fail(
        Error::other("secret key " + fmt::quote(paths.key_file) + ": " + key.error().message));
  }
  st->SetSecretKey(std::move(*key));
  if (Status s = st->EncryptExistingSecrets(); !s) {
    return fail(Error::other("encrypt existing secrets: " + s.error().message));
  }
  log::line("secrets-at-rest: encrypted (key " + paths.key_file + ")");
  st->SetReactorDriven(true);
  return st;
}

std::string ResolveSibling(std::string_view option_value, std::string_view self_exe,
                           std::string_view name) {
  if (!option_value.empty()) return std::string(option_value);
  if (self_exe.empty()) return "";
  std::string candidate = path::join(path::dir(self_exe), name);
  struct stat sb {};
  if (::stat(candidate.c_str(), &sb) != 0) return "";
  return candidate;
}

namespace {

// The running program's path; /proc/self/exe is always absolute. Read once (fs::self_exe caches
// it), so a self-update that renames the file later still finds the original folder.
std::string selfExe() {
  auto exe = fs::self_exe();
  return exe ? *exe : std::string();
}

}  // namespace

std::string resolveRunnerBin(std::string_view option_value) {
  return ResolveSibling(option_value, selfExe(), "ludra-runner");
}

std::string resolveWorkBin(std::string_view option_value) {
  return ResolveSibling(option_value, selfExe(), "ludra-work");
}

void ConfigureServer(Server& server, const CoordinatorOptions& o, const CoordinatorPaths& paths) {
  server.SetBackups(paths.backups_dir, kBackupKeep);
  server.SetRunnerBinary(resolveRunnerBin(o.runner_bin));
  if (std::string exe = selfExe(); !exe.empty()) server.SetUpdateBinary(exe);
  server.SetWorkBinary(resolveWorkBin(o.work_bin));
  server.SetAuth(o.auth);
  server.SetAllowSignup(o.allow_signup);
  server.SetHttpsOnly(o.https_only);
  server.SetRateLimit(o.rate_limit);
  AllowLoopbackEndpoints(o.allow_loopback_endpoints);
  store::SetDiskReserve(static_cast<uint64_t>(std::max<int64_t>(o.disk_reserve_mib, 0)) << 20);
  // Past 2^40 MiB no disk tells a bound from none; the shift must not wrap either.
  store::SetPartyDiskBound(
      static_cast<uint64_t>(std::clamp<int64_t>(o.party_disk_mib, 0, int64_t{1} << 40)) << 20);
  SetMaxRelayedPerEndpoint(o.max_relayed_per_endpoint > 0
                               ? static_cast<size_t>(o.max_relayed_per_endpoint)
                               : kDefaultMaxRelayedPerEndpoint);
}

Status ChooseTenancy(Server& server, const CoordinatorOptions& o) {
  // Only the exact word switches modes: "Multi" or "multi " stay single.
  if (o.tenant != "multi") {
    log::line("tenancy: single (self-hosted)");
    return ok();
  }
  if (o.tenant_root.empty()) return fail(Error::bad_input("--tenant multi requires --tenant-root"));
  auto pool = StorePool::NewMultiPool(o.tenant_root);
  pool->Recover();
  // The frontier routes set and report the main store's mode; every tenant's dispatch obeys it.
  StoreRef main = server.MainStore();
  pool->SetSetup([main](std::string_view, store::Store& s) -> Status {
    s.SetFrontierModeSource([main] { return main->FrontierMode(); });
    return ok();
  });
  server.SetTenancy(std::move(pool), TenantResolver::NewMultiResolver(o.domain));
  server.SetSharedHost(true);
  log::line("tenancy: MULTI (root=" + o.tenant_root + " domain=" + o.domain +
            ") — executor DISABLED (no customer code)");
  return ok();
}

update::Options UpdateOptions(const CoordinatorOptions& o, std::vector<std::string> args) {
  update::Options u;
  u.base_url = o.update_url;
  u.interval = o.update_interval;
  u.local_version = version::Num();
  u.logf = [](std::string_view msg) { log::line(msg); };
  u.args = std::move(args);
  return u;
}

namespace {

constexpr std::string_view kBootstrapName = "bootstrap-admin";
// Set from before a bootstrap token is made until its line is written: a start cut in between
// made a token whose secret nobody saw (the store keeps only its hash).
constexpr std::string_view kBootstrapUnshownKey = "bootstrap_admin_unshown";

// Revokes the bootstrap tokens an earlier start made and may never have shown; answers how many.
Result<int> RevokeUnshownBootstrap(store::Store& st) {
  auto tokens = st.ListTokens();
  if (!tokens) return fail(tokens.error());
  int revoked = 0;
  for (const records::TokenInfo& t : *tokens) {
    if (t.revoked || t.name != kBootstrapName || t.role != "admin") continue;
    if (auto done = st.RevokeToken(t.id); !done) return fail(done.error());
    ++revoked;
  }
  return revoked;
}

}  // namespace

Status bootstrapAdmin(store::Store& st) {
  auto count = st.CountAdminTokens();
  if (!count) return fail(wrap("count admin tokens", count.error()));
  auto unshown = st.GetSetting(kBootstrapUnshownKey);
  if (!unshown) return fail(wrap("bootstrap admin token", unshown.error()));
  const bool earlier_unshown = *unshown && !(*unshown)->empty();
  if (earlier_unshown) {
    // Only a start that found no administrator sets the mark, and no start has run since that
    // one: the bootstrap tokens there are are its own.
    auto revoked = RevokeUnshownBootstrap(st);
    if (!revoked) return fail(wrap("bootstrap admin token", revoked.error()));
    if (*revoked > 0) {
      log::line("bootstrap admin token of an earlier start may never have been shown: revoked");
    }
    count = st.CountAdminTokens();
    if (!count) return fail(wrap("count admin tokens", count.error()));
  }
  if (*count > 0) {
    if (earlier_unshown) {
      if (auto cleared = st.SetSetting(kBootstrapUnshownKey, ""); !cleared) {
        return fail(wrap("bootstrap admin token", cleared.error()));
      }
    }
    return ok();
  }
  if (auto marked = st.SetSetting(kBootstrapUnshownKey, "1"); !marked) {
    return fail(wrap("bootstrap admin token", marked.error()));
  }
  auto token = st.CreateToken(kBootstrapName, "admin", "");
  if (!token) return fail(wrap("bootstrap admin token", token.error()));
  log::line("BOOTSTRAP ADMIN TOKEN (shown once) id=" + token->id + " secret=" + token->secret);
  if (auto shown = st.SetSetting(kBootstrapUnshownKey, ""); !shown) {
    return fail(wrap("bootstrap admin token", shown.error()));
  }
  return ok();
}

}  // namespace ludra::api
