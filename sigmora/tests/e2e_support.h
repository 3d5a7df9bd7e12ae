// What the electronic-seal library's end-to-end tests share: the captured
// log, the progress record and a card put on a vpcd slot.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace sigtest {

struct Captured {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, uint32_t>> errors;
};

inline void Capture(const TriLogRecord* r, void* user) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard<std::mutex> l(c->lock);
  if (r->kind == kTriLogLine) c->lines.emplace_back(r->text);
  if (r->kind == kTriLogError) c->errors.emplace_back(r->function, r->code);
}

inline void Record(int percent, void* user) { static_cast<std::vector<int>*>(user)->push_back(percent); }

template <class Engine>
struct Inserted {
  template <class Image>
  Inserted(Image image, uint16_t port) : slot(std::move(image)), vc(slot.line(), port) {}
  testbed::LineSlot<Engine> slot;
  testbed::vpcd::VirtualCard vc;
};

}  // namespace sigtest
