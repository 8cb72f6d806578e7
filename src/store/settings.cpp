// Key/value settings and the frontier dispatch mode.
#include "base/fmt.h"
#include "store/store.h"

namespace ludra::store {

namespace {
constexpr std::string_view kFrontierModeKey = "frontier_mode";

// The only three modes accepted; FrontierMode checks stored values with it and SetFrontierMode
// checks new ones.
bool KnownMode(std::string_view m) { return m == "off" || m == "on" || m == "auto"; }
}  // namespace

Result<std::optional<std::string>> Store::GetSetting(std::string_view key) {
  std::optional<std::string> value;
  auto st = db_->Query("SELECT value FROM settings WHERE key = ?", {key}, [&](Row& r) -> Status {
    value = ColText(r, 0);
    return {};
  });
  if (!st) return fail(wrap("get setting " + fmt::quote(key), st.error()));
  return value;
}

Status Store::SetSetting(std::string_view key, std::string_view value) {
  auto r = db_->Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return fail(wrap("set setting " + fmt::quote(key), r.error()));
  return {};
}

Result<std::string> Store::FrontierMode() {
  // A mode source, when set, answers in place of the stored setting. Otherwise an absent setting,
  // or a stored value outside off|on|auto (for example "ON"), reads as "auto", and only a failed
  // query is an error.
  if (frontier_mode_source_) return frontier_mode_source_();
  auto v = GetSetting(kFrontierModeKey);
  if (!v) return fail(v.error());
  if (*v && KnownMode(**v)) return **v;
  return std::string("auto");
}

Status Store::SetFrontierMode(std::string_view mode) {
  // An unknown mode is refused with bad_input before anything is written.
  if (!KnownMode(mode)) {
    return fail(Errc::bad_input,
                "invalid frontier mode " + fmt::quote(mode) + " (want off|on|auto)");
  }
  return SetSetting(kFrontierModeKey, mode);
}

}  // namespace ludra::store
