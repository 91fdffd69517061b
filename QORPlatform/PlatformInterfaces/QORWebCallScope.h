/// \file
/// Bounds, cancellation and progress of the web-service calls a thread makes:
/// a host opens a QORWebCallScope around one or more operation calls on the
/// thread that makes them, and any thread may cancel them through the
/// scope's QORWebCancelToken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "QORSystem.h"

class QORWebTransport;

/// A cancellation request that any thread may make. Copies share one state:
/// the host keeps a copy and hands another to the scope of the thread that
/// calls.
class QOR_PLATFORM_API QORWebCancelToken {
 public:
  /// A token that nothing has cancelled yet.
  QORWebCancelToken();
  /// Asks every call in a scope holding this token to end with
  /// QOR_E_WS_CANCELLED: one that has not sent its request sends nothing,
  /// one under way ends within a few milliseconds. Safe from any thread, at
  /// any time (before, during or after the calls), any number of times.
  void Cancel() const;
  /// Whether Cancel was called on this token or a copy of it.
  /// \return true once cancelled; a token stays cancelled.
  bool Cancelled() const;

  struct State;  ///< shared by the copies; internal to the platform
  /// The shared state, for the platform's transports.
  /// \return the state, never null.
  State& Shared() const { return *_state; }

 private:
  std::shared_ptr<State> _state;
};

/// A scope of web-service calls on the calling thread, from its construction
/// to its destruction. Every CallWebService the thread makes meanwhile (and
/// so every operation) is bounded by the scope's deadline, ends when its
/// token is cancelled, reports its progress to the scope's callback and, when
/// the scope names one, goes through the scope's transport. Scopes nest: an
/// inner one narrows the outer (the earlier deadline wins, a cancellation of
/// either ends the call), and its progress callback and transport, when it
/// has them, replace the outer's. Without a scope, calls behave as before.
/// A scope belongs to its thread: it is made and destroyed there, in nested
/// order.
class QOR_PLATFORM_API QORWebCallScope {
 public:
  /// The clock of deadlines.
  using Clock = std::chrono::steady_clock;
  /// Bytes of the answer body received so far and the total announced (0
  /// when unknown), as they travel; called on the calling thread.
  using Progress = std::function<void(uint64_t received, uint64_t total)>;

  /// What a scope carries; every member is optional.
  struct Options {
    /// The latest time the calls may end; the earlier of it and the
    /// transport's total timeout bounds each call, which then fails with
    /// QOR_E_WS_TIMEOUT. Clock::time_point::max() for none.
    Clock::time_point deadline = Clock::time_point::max();
    /// The token that cancels the calls (a fresh one by default).
    QORWebCancelToken cancel;
    /// Called as answers arrive; empty for none.
    Progress progress;
    /// The transport of the calls in the scope; null for the current one
    /// (QORCfgWebServices::SetTransport).
    std::shared_ptr<QORWebTransport> transport;
  };

  /// Opens a scope on the calling thread.
  /// \param options its deadline, cancellation token, progress callback and
  ///   transport (see Options).
  explicit QORWebCallScope(Options options);
  /// Opens a scope whose calls must end within \a timeout from now.
  /// \param timeout the time the calls in the scope may take, together.
  explicit QORWebCallScope(std::chrono::milliseconds timeout);
  /// Opens a scope that only carries a cancellation token.
  /// \param cancel the token whose Cancel() ends the scope's calls.
  explicit QORWebCallScope(QORWebCancelToken cancel);
  ~QORWebCallScope();
  QORWebCallScope(const QORWebCallScope&) = delete;
  QORWebCallScope& operator=(const QORWebCallScope&) = delete;

  /// Cancels the scope's calls: the same as Token().Cancel().
  void Cancel() const { _options.cancel.Cancel(); }
  /// The scope's token, which may be copied to another thread.
  /// \return the token.
  const QORWebCancelToken& Token() const { return _options.cancel; }

  /// For transports: whether a scope open on the calling thread was
  /// cancelled.
  /// \return true when the calling thread's calls must end.
  static bool CancelRequested();
  /// For transports: the time left before the earliest deadline of the
  /// calling thread's scopes.
  /// \return the milliseconds left (0 once passed); -1 when no scope bounds
  ///         the calls.
  static long long MillisecondsLeft();
  /// For transports: waits \a wait unless a scope of the calling thread is
  /// cancelled first, which ends the wait at once.
  /// \param wait how long to wait.
  /// \return false when the wait ended because of a cancellation.
  static bool Wait(std::chrono::milliseconds wait);

 private:
  Options _options;
};
