// The audit row of a request whose answer ends after its handler has returned (a relayed stream,
// answered from another thread): the handler takes the row over from the audit layer and has it
// committed once the answer's status is known, before the answer's end goes out.
#pragma once

#include <functional>
#include <memory>

#include "api/context.h"
#include "records/audit.h"

namespace ludra::api {

class AuditRow {
 public:
  AuditRow(StoreRef store, records::AuditEntry entry)
      : store_(std::move(store)), entry_(std::move(entry)) {}

  // Queues the row with the answer's status and calls committed with the outcome once it is
  // committed, together with or after what was queued before it on the same store (the call's
  // usage record); never waits. committed runs on the committing thread and must not wait.
  void Commit(int status, std::function<void(Status)> committed);

 private:
  StoreRef store_;
  records::AuditEntry entry_;
};

// Takes the request's audit row over from the audit layer, which then appends none; null when the
// request is not audited (or was taken over already).
std::shared_ptr<AuditRow> TakeAuditRow(net::Request& r);

// Makes the request's change: change runs and the request's audit row, with status (the answer
// the change's success gives), commits in the same transaction, so that a crash or a failing disk
// never leaves the change without its row (Store::AuditedChange). When change fails, or the
// commit does, nothing of it is kept, and the audit layer records the answer the handler then
// gives, as for any request. A request the layer does not audit just runs change.
[[nodiscard]] Status CommitAudited(net::Request& r, int status,
                                   const std::function<Status()>& change);

}  // namespace ludra::api
