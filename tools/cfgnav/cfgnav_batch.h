// One operation over many ids: the calls run on several threads at once,
// their results are handed on in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace cfgnav {

// The result of one call, rendered.
struct BatchItem {
  std::string text;   // the result as written
  int32_t rc = 0;     // the call's result code
  std::string error;  // the error line's text when rc is negative
  std::string cause;  // the cause in that line, without the id and result
  // The server could not be reached (name, connection, TLS), or no
  // credential could be had for it: the ids not yet sent are not tried.
  bool unreachable = false;
  bool skipped = false;  // not sent, after an unreachable server
};

// The retries of a batch, drawn from one budget so that a server failing
// every call costs about one attempt per id: a base of `base` retries, and
// one more for every ten calls, never more than the base held at once.
class RetryBudget {
 public:
  explicit RetryBudget(int base = 10) : _cap(base * 10), _tenths(base * 10) {}
  // The retries one call may make, at most `wanted`, taken from the budget;
  // the call itself adds a tenth of a retry.
  int Take(int wanted);
  // Gives back `unused` of the retries taken.
  void Give(int unused);

 private:
  std::mutex _mutex;
  const int _cap;
  int _tenths;
};

// Runs `call(i)` for i from 0 to count - 1, on `parallel` threads (1: on the
// calling thread), and hands each item to `take(i, item)` on the calling
// thread in the order of i, as soon as it and those before it are ready.
// Only a window of items beyond the last one taken is held at a time, so
// memory stays bounded however many ids there are. `call` must not throw.
// The threads that call run with the stop signals (kStopSignals) blocked, so
// that a stop reaches the calling thread, which writes the results.
void RunBatch(size_t count, int parallel, const std::function<BatchItem(size_t)>& call,
              const std::function<void(size_t, BatchItem&)>& take);

}  // namespace cfgnav
