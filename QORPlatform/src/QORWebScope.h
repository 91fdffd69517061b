// What the calling thread's open QORWebCallScopes ask of a call, for the
// web-service layer. Internal to the stand-in platform.
#pragma once

#include <functional>
#include <memory>

#include "QORWebCallScope.h"
#include "QORWebTransport.h"

namespace qorweb {

// The innermost scope's transport, or null.
std::shared_ptr<QORWebTransport> ScopeTransport();
// The innermost scope's progress callback, or null.
const QORWebCallScope::Progress* ScopeProgress();

// While it lives, a cancellation of any scope open on the thread calls
// `wake` (on the cancelling thread; it must be quick and safe from any
// thread). Made after the scopes it watches and gone before them.
class CancelWaker {
 public:
  explicit CancelWaker(std::function<void()> wake);
  ~CancelWaker();
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

 private:
  std::function<void()> _wake;
  size_t _registered = 0;  // the scopes (innermost last) it is registered with
};

}  // namespace qorweb
