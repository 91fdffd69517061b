// One operation over many ids: the calls run on several threads at once,
// their results are handed on in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace cfgnav {

// The result of one call, rendered.
struct BatchItem {
  std::string text;   // the result as written
  int32_t rc = 0;     // the call's result code
  std::string error;  // the error line's text when rc is negative
};

// Runs `call(i)` for i from 0 to count - 1, on `parallel` threads (1: on the
// calling thread), and hands each item to `take(i, item)` on the calling
// thread in the order of i, as soon as it and those before it are ready.
// Only a window of items beyond the last one taken is held at a time, so
// memory stays bounded however many ids there are. `call` must not throw.
void RunBatch(size_t count, int parallel, const std::function<BatchItem(size_t)>& call,
              const std::function<void(size_t, BatchItem&)>& take);

}  // namespace cfgnav
