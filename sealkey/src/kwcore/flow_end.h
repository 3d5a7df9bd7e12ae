// A flow's end steps (reader release, log flush) as a scope guard: they run
// when the flow returns and also when an exception leaves it on its way to
// the export's guard.
#pragma once

#include <utility>

namespace kwcore {

template <class F>
class FlowEnd {
 public:
  explicit FlowEnd(F steps) : steps_(std::move(steps)) {}
  ~FlowEnd() {
    // An end step that throws (a log line without memory) ends only the end
    // steps: the flow's own result or exception goes on.
    try {
      steps_();
    } catch (...) {
    }
  }
  FlowEnd(const FlowEnd&) = delete;
  FlowEnd& operator=(const FlowEnd&) = delete;

 private:
  F steps_;
};

}  // namespace kwcore
