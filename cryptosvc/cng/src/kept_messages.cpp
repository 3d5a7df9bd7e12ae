/*
 * Keeps finished messages in one process-wide store, guarded by a single mutex. Each message is
 * indexed by reference and by digest with length, and a list orders the references by age; the
 * three must change together, along with the byte total. KeepMessage either refreshes an existing
 * copy or drops the oldest ones to make room and adds a new one. FindKeptMessage hands out shared
 * ownership, so a message in use outlives its removal from the store.
 */
#include "kept_messages.h"

#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

namespace ternoc {
namespace {

struct Entry {
  std::array<uint8_t, 32> digest;
  Message message;
  // Lets a repeated message move to the end of the list without a search; splicing keeps the
  // iterator valid.
  std::list<uint32_t>::iterator place;  // in Store::order
};

struct Store {
  std::mutex lock;
  std::unordered_map<uint32_t, Entry> byRef;
  std::map<std::pair<std::array<uint8_t, 32>, size_t>, uint32_t> byDigest;
  std::list<uint32_t> order;  // least recently kept first
  size_t bytes = 0;
  uint32_t next = 1;
};

Store& Kept() {
  static Store store;
  return store;
}

// The caller must hold the lock and make sure the list is not empty. The byte total and the digest
// index are updated first, because both read the entry that the last erase destroys.
void DropOldest(Store& s) {
  auto it = s.byRef.find(s.order.front());
  s.order.pop_front();
  if (it == s.byRef.end()) return;
  s.bytes -= it->second.message->size();
  s.byDigest.erase({it->second.digest, it->second.message->size()});
  s.byRef.erase(it);
}

}  // namespace

uint32_t KeepMessage(const std::array<uint8_t, 32>& digest, std::vector<uint8_t> message) {
  Store& s = Kept();
  std::lock_guard<std::mutex> hold(s.lock);
  if (auto it = s.byDigest.find({digest, message.size()}); it != s.byDigest.end()) {
    // A message hashed again is as new as its latest hash value.
    Entry& kept = s.byRef.at(it->second);
    s.order.splice(s.order.end(), s.order, kept.place);
    return it->second;
  }
  // References count up and wrap after 4294967295; the loop then skips 0 and those still in use.
  uint32_t ref = s.next;
  while (ref == 0 || s.byRef.count(ref) != 0) ++ref;
  s.next = ref + 1;
  // Taken before the message is moved into its entry. A 300 MiB message exceeds the 256 MiB budget
  // alone, so the loop empties the store and then stops.
  const size_t size = message.size();
  // The newest message is always kept, whatever its size.
  while (!s.order.empty() && (s.order.size() >= kMaxKeptMessages || s.bytes + size > kMaxKeptBytes))
    DropOldest(s);
  s.order.push_back(ref);
  s.byRef[ref] = Entry{digest, std::make_shared<const std::vector<uint8_t>>(std::move(message)),
                       std::prev(s.order.end())};
  s.byDigest[{digest, size}] = ref;
  s.bytes += size;
  return ref;
}

Message FindKeptMessage(uint32_t ref, const std::array<uint8_t, 32>& digest, uint32_t length) {
  Store& s = Kept();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.byRef.find(ref);
  // A reference may have been dropped and given out again after a wrap, so the digest and length
  // must match too.
  if (it == s.byRef.end() || it->second.digest != digest || it->second.message->size() != length)
    return nullptr;
  return it->second.message;
}

size_t KeptMessageCount() {
  Store& s = Kept();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.byRef.size();
}

}  // namespace ternoc
