/*
 * Keeps a mutex-guarded list of scripted faults and turns it into one decision per command. The
 * helpers fill in a Fault and pass it to Inject; Next then walks the list in insertion order,
 * counts the faults down and merges those that are due.
 */
#include "testbed/faults.h"

#include "testbed/apdu.h"

namespace testbed {

void FaultPlan::Inject(Fault fault) {
  if (fault.count <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultPlan::ForceStatusWords(uint16_t sw, int count, int after) {
  Fault f;
  f.kind = Fault::Kind::kStatusWord;
  f.sw = sw;
  f.count = count;
  f.after = after;
  Inject(std::move(f));
}

void FaultPlan::ForceAnswers(Bytes raw, int count, int after) {
  Fault f;
  f.kind = Fault::Kind::kAnswer;
  f.answer = std::move(raw);
  f.count = count;
  f.after = after;
  Inject(std::move(f));
}

void FaultPlan::DropConnection(int after, bool execute) {
  Fault f;
  f.kind = Fault::Kind::kDrop;
  f.after = after;
  f.execute = execute;
  Inject(std::move(f));
}

void FaultPlan::Delay(std::chrono::milliseconds delay, int count, int after) {
  Fault f;
  f.kind = Fault::Kind::kDelay;
  f.delay = delay;
  f.count = count;
  f.after = after;
  Inject(std::move(f));
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

size_t FaultPlan::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.size();
}

FaultPlan::Decision FaultPlan::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  Decision d;
  for (auto& f : faults_) {
    // With after 2 and count 1, two calls pass untouched and the third one fires.
    if (f.after > 0) {
      --f.after;
      continue;
    }
    // The count is spent even if an earlier fault has already decided the answer, so overlapping
    // faults run out together.
    --f.count;
    if (f.kind == Fault::Kind::kDelay) {
      // Delays add up and combine with an answer from another fault.
      d.delay += f.delay;
      continue;
    }
    if (d.answer) continue;  // an earlier fault already decided the answer
    d.execute = f.execute;
    switch (f.kind) {
      case Fault::Kind::kStatusWord:
        d.answer = Sw(f.sw);
        break;
      case Fault::Kind::kAnswer:
        d.answer = f.answer;
        break;
      default:
        d.answer = Bytes{};
        break;
    }
  }
  std::erase_if(faults_, [](const Fault& f) { return f.count <= 0; });
  return d;
}

}  // namespace testbed
