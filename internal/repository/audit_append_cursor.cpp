/*
 * Computes the cursor that follows an append step and reads transaction id arrays. After changes
 * nothing in place: it settles next_xact first, since pending is then filled with the untaken ids
 * below it, and decides last whether a partly taken transaction carries over.
 */
#include "internal/repository/audit_append_cursor.h"

#include <algorithm>
#include <charconv>

namespace orva::repository {

using platform::errors::Error;
using platform::errors::Result;

AuditAppendCursor AuditAppendCursor::After(const TransactionSnapshot& snapshot,
                                           std::optional<uint64_t> last_taken,
                                           std::optional<PartialTransaction> partial) const {
  const auto running = [&](uint64_t id) {
    return std::binary_search(snapshot.running.begin(), snapshot.running.end(), id);
  };
  // With next_xact 10, xmax 15 and 12 running, no last_taken gives next_xact 15 and pending {12};
  // last_taken 11 gives 12 and nothing pending. The clamp stops an old pending id in last_taken
  // from moving next_xact back.
  AuditAppendCursor next;
  // Taken: every untaken transaction that had ended by the snapshot, up to `last_taken`.
  next.next_xact = last_taken
                       ? std::clamp(*last_taken + 1, next_xact, std::max(next_xact, snapshot.xmax))
                       : std::max(next_xact, snapshot.xmax);
  for (uint64_t id : pending) {
    if (running(id) || (last_taken && id > *last_taken)) next.pending.push_back(id);
  }
  // Below the new next_xact, whatever was still running stays untaken.
  for (uint64_t id : snapshot.running) {
    if (id < next.next_xact) next.pending.push_back(id);
  }
  // A transaction taken in part stays untaken (it is above `last_taken`) until its last rows are.
  if (partial) {
    next.partial = partial;
  } else if (this->partial && last_taken && this->partial->xact > *last_taken) {
    // The step stopped before reaching this transaction, so its earlier progress still holds.
    next.partial = this->partial;
  }
  // A pending transaction that is still running is added by both loops above.
  std::sort(next.pending.begin(), next.pending.end());
  next.pending.erase(std::unique(next.pending.begin(), next.pending.end()), next.pending.end());
  return next;
}

Result<std::vector<uint64_t>> ParseIdArray(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Error::New("not an array of transaction ids: " + std::string(text.substr(0, 40)));
  }
  std::vector<uint64_t> ids;
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    uint64_t id = 0;
    // Parsing an unsigned number takes no sign or leading space, so "{1, 2}" fails, as does an id
    // beyond 64 bits.
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (ec != std::errc() || end != item.data() + item.size() || item.empty()) {
      return Error::New("not an array of transaction ids: " + std::string(text.substr(0, 40)));
    }
    ids.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    if (rest.empty()) return Error::New("not an array of transaction ids: trailing comma");
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace orva::repository
