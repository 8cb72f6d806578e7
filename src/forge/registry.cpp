// The forge registry: one constant table, read-only, so look-ups need no lock.
#include <array>

#include "base/fmt.h"
#include "base/text.h"
#include "base/url.h"
#include "forge/forge.h"

namespace ludra::forge {

namespace {

constexpr std::array<Registration, 3> kRegistry = {{
    {"forgejo", make_forgejo},
    {"github", make_github},
    {"gitlab", make_gitlab},
}};

// Each provider is built once, on first use, in table order.
const std::vector<std::unique_ptr<Provider>>& providers() {
  static const std::vector<std::unique_ptr<Provider>> built = [] {
    std::vector<std::unique_ptr<Provider>> v;
    for (const Registration& r : kRegistry) v.push_back(r.make());
    return v;
  }();
  return built;
}

std::string joined_names() {
  std::string out;
  for (const Registration& r : kRegistry) {
    if (!out.empty()) out += ", ";
    out += r.name;
  }
  return out;
}

}  // namespace

std::span<const Registration> Registry() { return kRegistry; }

std::string normalize(std::string_view name) {
  std::string n = text::to_lower(text::trim_space(name));
  if (n.empty() || n == "gitea") return "forgejo";
  return n;
}

Result<const Provider*> Get(std::string_view name) {
  const std::string n = normalize(name);
  for (size_t i = 0; i < kRegistry.size(); ++i) {
    if (kRegistry[i].name == n) return providers()[i].get();
  }
  return fail(Errc::bad_input, "unsupported forge provider " + fmt::quote(name) +
                                   " (supported: " + joined_names() + ")");
}

std::vector<std::string> Supported() {
  std::vector<std::string> out;
  for (const Registration& r : kRegistry) out.emplace_back(r.name);
  return out;
}

namespace {

// The longest issue or request address kept. A cut address would name another issue (its number
// ends it), so a longer one is not kept at all.
constexpr size_t kMaxKeptAddress = 2048;

// The forge's word for where its issue or request lives is stored and shown as a link: only a web
// address is kept, never with user information (a password in it would be shown to everyone
// who lists reports), and the operation still stands without one.
Result<std::string> KeptAddress(Result<std::string> answered) {
  if (!answered) return answered;
  *answered = url::without_user_info(*answered);
  if (answered->size() > kMaxKeptAddress || !url::is_web_address(*answered)) answered->clear();
  return answered;
}

}  // namespace

Result<std::string> CreateIssue(std::stop_token stop, const Config& cfg, std::string_view title,
                                std::string_view body, const std::vector<std::string>& labels) {
  auto p = Get(cfg.provider);
  if (!p) return fail(p.error());
  return KeptAddress((*p)->CreateIssue(std::move(stop), cfg, title, body, labels));
}

Result<std::string> MergeBranch(std::stop_token stop, const Config& cfg, std::string_view base,
                                std::string_view head, std::string_view title) {
  auto p = Get(cfg.provider);
  if (!p) return fail(p.error());
  return KeptAddress((*p)->MergeBranch(std::move(stop), cfg, base, head, title));
}

Status SetIssueState(std::stop_token stop, const Config& cfg, std::string_view issue_url,
                     std::string_view state, std::string_view reason) {
  auto p = Get(cfg.provider);
  if (!p) return fail(p.error());
  return (*p)->SetIssueState(std::move(stop), cfg, issue_url, state, reason);
}

}  // namespace ludra::forge
