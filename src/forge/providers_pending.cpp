// TEMPORARY: stands in for the forge providers until their clients are written. Delete this file
// when forgejo.cpp, github.cpp and gitlab.cpp define the real factories.
#include "forge/forge.h"

namespace ludra::forge {

namespace {

class PendingProvider final : public Provider {
 public:
  explicit PendingProvider(std::string name) : name_(std::move(name)) {}

  Result<std::string> CreateIssue(std::stop_token, const Config&, std::string_view,
                                  std::string_view,
                                  const std::vector<std::string>&) const override {
    return fail(unbuilt());
  }
  Result<std::string> MergeBranch(std::stop_token, const Config&, std::string_view,
                                  std::string_view, std::string_view) const override {
    return fail(unbuilt());
  }
  Status SetIssueState(std::stop_token, const Config&, std::string_view, std::string_view,
                       std::string_view) const override {
    return fail(unbuilt());
  }

 private:
  Error unbuilt() const { return Error::unavailable(name_ + ": forge provider not built yet"); }

  std::string name_;
};

}  // namespace

std::unique_ptr<Provider> make_forgejo() { return std::make_unique<PendingProvider>("forgejo"); }
std::unique_ptr<Provider> make_github() { return std::make_unique<PendingProvider>("github"); }
std::unique_ptr<Provider> make_gitlab() { return std::make_unique<PendingProvider>("gitlab"); }

}  // namespace ludra::forge
