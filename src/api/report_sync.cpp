// Reports a runner deletes its own copy of on a 2xx (completions, failures, ledger entries,
// diagnostics): their answer waits for what they committed to be on disk. The database commits
// without a sync (a commit survives the process, not a power cut, until the next checkpoint), so
// without this a power cut could lose the only copy of a result.
#include <string>

#include "api/context.h"
#include "api/handler.h"
#include "api/respond.h"

namespace ludra::api {

namespace {

// Holds a report's status and body until the sync has passed; header fields go to the writer
// underneath, which sends nothing before its first write.
class HeldReportWriter : public net::ResponseWriter {
 public:
  explicit HeldReportWriter(net::ResponseWriter& w) : w_(w) {}

  net::Headers& headers() override { return w_.headers(); }
  void set_status(int code) override { status_ = code; }
  int status() const override { return status_; }
  [[nodiscard]] Status write(std::string_view data) override {
    body_.append(data);
    return {};
  }
  // A report's answer is small and whole: nothing of it goes out before it is synced.
  [[nodiscard]] Status stream() override {
    return fail(Errc::other, "a report's answer is held until it is on disk");
  }
  [[nodiscard]] Status flush() override { return stream(); }
  bool committed() const override { return false; }
  bool client_gone() override { return w_.client_gone(); }

  // Sends what was held.
  void Send() {
    w_.set_status(status_);
    if (!body_.empty()) (void)w_.write(body_);
  }

 private:
  net::ResponseWriter& w_;
  int status_ = 200;
  std::string body_;
};

}  // namespace

void ServeReport(const Route& route, const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  HeldReportWriter held(w);
  route.handler(cfg, r, held);
  if (held.status() >= 200 && held.status() < 300) {
    if (Status st = store(r).SyncCommits(); !st) {
      w.headers().set("Retry-After", "5");
      return writeError(w, 503, "report not kept: " + WithoutPaths(st.error().message));
    }
  }
  held.Send();
}

}  // namespace ludra::api
