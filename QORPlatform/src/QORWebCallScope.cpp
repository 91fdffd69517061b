// Each thread's stack of call scopes and the cancellation tokens they hold.
#include "QORWebCallScope.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "QORWebScope.h"

// Keeps a stack per thread of the options of its open scopes and combines them: a cancelled token
// in any of them counts, the earliest deadline holds, and the innermost transport or progress
// function that is set wins. Other threads reach a scope only through its token, whose state holds
// a flag to poll and the wakers that Cancel calls to end a Wait early.
struct QORWebCancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards wakers; held while they are called
  std::vector<const std::function<void()>*> wakers;
};

namespace {
using Options = QORWebCallScope::Options;

// The scopes open on this thread, innermost last. Plain pointers into the
// scopes, which push and pop themselves in nested order.
thread_local std::vector<const Options*> tScopes;

void Register(QORWebCancelToken::State& state, const std::function<void()>* wake) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.wakers.push_back(wake);
}

void Unregister(QORWebCancelToken::State& state, const std::function<void()>* wake) {
  std::lock_guard<std::mutex> lock(state.mutex);
  // Removes one entry only, so a wake listed twice because two scopes share a state needs two
  // calls.
  auto it = std::find(state.wakers.begin(), state.wakers.end(), wake);
  if (it != state.wakers.end()) state.wakers.erase(it);
}
}  // namespace

QORWebCancelToken::QORWebCancelToken() : _state(std::make_shared<State>()) {}

void QORWebCancelToken::Cancel() const {
  // Set before the wakers are called: a waker registered too late for the loop below finds the
  // flag set when its owner checks.
  _state->cancelled.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(_state->mutex);
  for (const std::function<void()>* wake : _state->wakers) (*wake)();
}

bool QORWebCancelToken::Cancelled() const { return _state->cancelled.load(std::memory_order_acquire); }

QORWebCallScope::QORWebCallScope(Options options) : _options(std::move(options)) { tScopes.push_back(&_options); }

QORWebCallScope::QORWebCallScope(std::chrono::milliseconds timeout)
    : QORWebCallScope(Options{Clock::now() + timeout, QORWebCancelToken(), Progress(), nullptr}) {}

QORWebCallScope::QORWebCallScope(QORWebCancelToken cancel)
    : QORWebCallScope(Options{Clock::time_point::max(), std::move(cancel), Progress(), nullptr}) {}

QORWebCallScope::~QORWebCallScope() {
  // Searched from the innermost end. A reverse iterator's base() lies one past its element, so
  // next(it).base() is the element itself.
  auto it = std::find(tScopes.rbegin(), tScopes.rend(), &_options);
  if (it != tScopes.rend()) tScopes.erase(std::next(it).base());
}

bool QORWebCallScope::CancelRequested() {
  for (const Options* o : tScopes)
    if (o->cancel.Cancelled()) return true;
  return false;
}

// Gives -1 when no open scope has a deadline and 0 once the earliest has passed; 1001 microseconds
// left give 2000 / 1000 = 2.
long long QORWebCallScope::MillisecondsLeft() {
  Clock::time_point deadline = Clock::time_point::max();
  for (const Options* o : tScopes) deadline = std::min(deadline, o->deadline);
  if (deadline == Clock::time_point::max()) return -1;
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return 0;
  // Rounded up, so that a deadline not yet passed leaves at least 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
  return (left + 999) / 1000;
}

// True when the whole wait passed, false when cancelled; deadlines play no part.
bool QORWebCallScope::Wait(std::chrono::milliseconds wait) {
  if (tScopes.empty()) {
    std::this_thread::sleep_for(wait);
    return true;
  }
  struct Waiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
  } waiter;
  qorweb::CancelWaker waker([&waiter] {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    waiter.cancelled = true;
    waiter.woken.notify_all();
  });
  // Checked after registering, so a Cancel between the two steps is not missed.
  if (CancelRequested()) return false;
  // Declared after the waker and so released before it unregisters; otherwise Cancel, holding the
  // token's mutex and wanting this one, would deadlock with it.
  std::unique_lock<std::mutex> lock(waiter.mutex);
  return !waiter.woken.wait_for(lock, wait, [&waiter] { return waiter.cancelled; });
}

std::shared_ptr<QORWebTransport> qorweb::ScopeTransport() {
  for (auto it = tScopes.rbegin(); it != tScopes.rend(); ++it)
    if ((*it)->transport) return (*it)->transport;
  return nullptr;
}

// The pointer leads into the scope's own options and is valid only while that scope is open.
const QORWebCallScope::Progress* qorweb::ScopeProgress() {
  for (auto it = tScopes.rbegin(); it != tScopes.rend(); ++it)
    if ((*it)->progress) return &(*it)->progress;
  return nullptr;
}

qorweb::CancelWaker::CancelWaker(std::function<void()> wake) : _wake(std::move(wake)) {
  for (const Options* o : tScopes) {
    Register(o->cancel.Shared(), &_wake);
    ++_registered;
  }
}

// Counts from the outermost scope, so it must run on the constructing thread with those scopes
// still open; scopes opened later lie above them.
qorweb::CancelWaker::~CancelWaker() {
  for (size_t i = 0; i < _registered && i < tScopes.size(); ++i) Unregister(tScopes[i]->cancel.Shared(), &_wake);
}
