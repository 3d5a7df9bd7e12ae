#include "core/export_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>

namespace {

TEST(ExportGuard, ExceptionsBecomeCodes) {
  EXPECT_EQ(guard::Run([] { return rc::kOk; }), rc::kOk);
  EXPECT_EQ(guard::Run([]() -> rc::Code { throw std::bad_alloc(); }), rc::kOutOfMemory);
  EXPECT_EQ(guard::Run([]() -> rc::Code { throw std::runtime_error("x"); }), rc::kUnknown);
  EXPECT_EQ(guard::Run([]() -> rc::Code { throw 5; }), rc::kUnknown);
  EXPECT_EQ(guard::RunOr(-1, []() -> int { throw std::logic_error("x"); }), -1);
  guard::RunVoid([] { throw std::runtime_error("x"); });
}

std::atomic<bool> gInside{false};

void* SleepInsideGuard(void*) {
  guard::Run([] {
    gInside = true;
    for (;;) sleep(1);  // a cancellation point
    return rc::kOk;
  });
  return nullptr;
}

// Cancelling a host thread that is inside one of our exports must end that
// thread, not abort the process.
TEST(ExportGuard, ThreadCancellationPassesThrough) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, SleepInsideGuard, nullptr), 0);
  while (!gInside) usleep(1000);
  ASSERT_EQ(pthread_cancel(t), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
}

}  // namespace
