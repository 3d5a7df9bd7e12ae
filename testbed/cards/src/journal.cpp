#include "testbed/journal.h"

namespace testbed {

void Journal::Record(JournalEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

void Journal::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

std::vector<JournalEntry> Journal::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<Bytes> Journal::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Bytes> out;
  for (const auto& e : entries_) {
    if (e.kind == JournalEntry::Kind::kCommand) out.push_back(e.command);
  }
  return out;
}

size_t Journal::CommandCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e.kind == JournalEntry::Kind::kCommand;
  return n;
}

size_t Journal::CommandCount(uint8_t ins) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_)
    n += e.kind == JournalEntry::Kind::kCommand && e.command.size() >= 2 && e.command[1] == ins;
  return n;
}

JournalEntry Journal::LastCommand() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->kind == JournalEntry::Kind::kCommand) return *it;
  }
  return {};
}

}  // namespace testbed
