// The request context every export hands its worker.
#pragma once

#include <memory>
#include <utility>

#include "frame.h"

namespace zundll {

// Made by the export, freed by the worker once the request is over; the
// device-watch contexts stay in the registry instead.
template <class Subject, class Callback>
struct RequestContext {
  Subject subject;
  Callback callback;
};

// Runs `work(context)` on a worker; the context goes with the worker, or
// is freed here when none could be started.
template <class Subject, class Callback, class Work>
bool Launch(Subject subject, Callback callback, Work work) {
  auto context = std::make_shared<RequestContext<Subject, Callback>>(
      RequestContext<Subject, Callback>{subject, callback});
  return StartWorker([context, work = std::move(work)]() mutable {
    work(*context);
    context.reset();
  });
}

}  // namespace zundll
