#include "cfgnav_batch.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cfgnav_process.h"

namespace cfgnav {
namespace {

// The items called but not yet taken, in a ring.
class Window {
 public:
  Window(size_t count, size_t size) : _count(count), _slots(size), _ready(size, false) {}

  // The next index to call, or false when there is none; waits while the
  // window is full.
  bool Next(size_t& i) {
    std::unique_lock<std::mutex> lock(_mutex);
    _room.wait(lock, [&] { return _next >= _count || _next < _taken + _slots.size(); });
    if (_next >= _count) return false;
    i = _next++;
    return true;
  }
  void Put(size_t i, BatchItem item) {
    std::lock_guard<std::mutex> lock(_mutex);
    _slots[i % _slots.size()] = std::move(item);
    _ready[i % _slots.size()] = true;
    _done.notify_all();
  }
  // The item `i` (the one after the last taken), once it is ready.
  BatchItem Take(size_t i) {
    std::unique_lock<std::mutex> lock(_mutex);
    const size_t slot = i % _slots.size();
    _done.wait(lock, [&] { return _ready[slot]; });
    _ready[slot] = false;
    BatchItem item = std::move(_slots[slot]);
    ++_taken;
    _room.notify_all();
    return item;
  }

 private:
  const size_t _count;
  std::mutex _mutex;
  std::condition_variable _room, _done;
  std::vector<BatchItem> _slots;
  std::vector<bool> _ready;
  size_t _next = 0, _taken = 0;
};

}  // namespace

int RetryBudget::Take(int wanted) {
  std::lock_guard<std::mutex> lock(_mutex);
  _tenths = std::min(_cap, _tenths + 1);
  const int granted = std::max(0, std::min(wanted, _tenths / 10));
  _tenths -= granted * 10;
  return granted;
}

void RetryBudget::Give(int unused) {
  if (unused <= 0) return;
  std::lock_guard<std::mutex> lock(_mutex);
  _tenths = std::min(_cap, _tenths + unused * 10);
}

void RunBatch(size_t count, int parallel, const std::function<BatchItem(size_t)>& call,
              const std::function<void(size_t, BatchItem&)>& take) {
  if (parallel <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      BatchItem item = call(i);
      take(i, item);
    }
    return;
  }
  const size_t threads = std::min(count, static_cast<size_t>(parallel));
  Window window(count, threads * 16);
  std::vector<std::thread> workers;
  // The threads inherit the mask they are started with.
  sigset_t stop, before;
  sigemptyset(&stop);
  for (const int sig : kStopSignals) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      size_t i;
      while (window.Next(i)) window.Put(i, call(i));
    });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (size_t i = 0; i < count; ++i) {
    BatchItem item = window.Take(i);
    take(i, item);
  }
  for (std::thread& w : workers) w.join();
}

}  // namespace cfgnav
