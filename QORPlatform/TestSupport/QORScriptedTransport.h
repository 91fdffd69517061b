// A transport for tests, fuzzing and benchmarks: records every request and
// answers from a script of queued replies (or a fixed default reply).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QORWebTransport.h"

class QORScriptedTransport : public QORWebTransport {
 public:
  struct Reply {
    HRESULT result = S_OK;
    std::string answer;
    // What the attempt reports to a decorator (see QORWebAttempt).
    QORWebAttempt::End end = QORWebAttempt::End::Answered;
    long status = 0;
    std::string retryAfter{};
    bool answerBegan = false;
  };
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override;

  // Queues a reply for the next request.
  void Push(const std::string& answer, HRESULT result = S_OK);
  void Push(Reply reply);
  // The reply given when the queue is empty (default: S_OK and "").
  void SetDefault(const std::string& answer, HRESULT result = S_OK);
  // Called for every request instead of the queue when set.
  void SetHandler(std::function<Reply(const QORWebRequest&)> handler);
  std::vector<QORWebRequest> Requests() const;
  // The time limit each attempt was given, in request order.
  std::vector<long long> TimeLimits() const;
  size_t RequestCount() const;
  void ClearRequests();

 private:
  mutable std::mutex _mutex;
  std::deque<Reply> _queue;
  Reply _default;
  std::function<Reply(const QORWebRequest&)> _handler;
  std::vector<QORWebRequest> _requests;
  std::vector<long long> _timeLimits;
};
