/*
 * Keeps tool-result outcomes in a least-recently-used memo bounded by an estimate of the bytes
 * they hold. A list holds the entries with the most recently used first, and an index maps each
 * key to its list node. find moves a hit to the front. insert replaces any entry with the same
 * key, pushes the new one to the front and then drops entries from the back until the total is
 * back under the bound. Every method that touches the list, the index or the total holds the one
 * mutex.
 */
#include "request/memo.h"

namespace zx::request {
namespace {

// Room for the outcomes of a long agent session without letting a server's
// memory grow with its traffic.
constexpr std::size_t kSharedMemoBytes = std::size_t{64} << 20;

// An estimate rather than the real allocation: the struct, the key, status and reason, a flat 64
// bytes, each transform with its string header, and the replacement literal.
std::size_t footprint(const std::string& key, const ResultOutcome& outcome) {
  std::size_t bytes = sizeof(ResultOutcome) + key.size() + outcome.status.size() + outcome.reason.size() + 64;
  for (const std::string& t : outcome.transforms) bytes += t.size() + sizeof(std::string);
  if (outcome.replacement) bytes += outcome.replacement->size();
  return bytes;
}

}  // namespace

std::shared_ptr<const ResultOutcome> OutcomeMemo::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->outcome;
}

void OutcomeMemo::insert(const std::string& key, std::shared_ptr<const ResultOutcome> outcome) {
  const std::size_t bytes = footprint(key, *outcome);
  std::lock_guard lock(mutex_);
  // Such an outcome would first evict every other entry and then itself, so it is never stored.
  if (bytes > max_bytes_) return;
  if (auto it = index_.find(key); it != index_.end()) {
    const Order::iterator entry = it->second;
    bytes_ -= entry->bytes;
    index_.erase(it);
    order_.erase(entry);
  }
  order_.push_front(Entry{key, std::move(outcome), bytes});
  // The index key is a view of the key string inside the list node, which std::list never moves.
  index_.emplace(order_.front().key, order_.begin());
  bytes_ += bytes;
  while (bytes_ > max_bytes_) {
    const Entry& last = order_.back();
    bytes_ -= last.bytes;
    // The index entry goes before pop_back, since its view points into last.key.
    index_.erase(last.key);
    order_.pop_back();
  }
}

void OutcomeMemo::clear() {
  std::lock_guard lock(mutex_);
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

std::size_t OutcomeMemo::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

OutcomeMemo& shared_outcome_memo() {
  static OutcomeMemo memo(kSharedMemoBytes);
  return memo;
}

}  // namespace zx::request
