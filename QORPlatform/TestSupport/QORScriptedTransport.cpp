/*
 * Plays the server's part: each attempt logs its request and time limit, picks one reply and
 * unpacks it into the caller's answer and attempt record. A handler wins over the queue, and the
 * queue over the default. One mutex guards script and log, so both can be used while attempts run
 * on other threads.
 */
#include "QORScriptedTransport.h"

#include <utility>

HRESULT QORScriptedTransport::Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) {
  std::function<Reply(const QORWebRequest&)> handler;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(request);
    _timeLimits.push_back(attempt.timeLimitMs);
    if (_handler) {
      // Copied, so SetHandler can replace the member while this call still runs; queued replies
      // stay untouched meanwhile.
      handler = _handler;
    } else if (!_queue.empty()) {
      reply = std::move(_queue.front());
      _queue.pop_front();
    } else {
      // Copied, not moved: the default must serve again.
      reply = _default;
    }
  }
  // The handler runs unlocked: it may inspect or script this transport.
  if (handler) reply = handler(request);
  answer = std::move(reply.answer);
  // For example, Push("", E_FAIL) leaves status 0 and end Answered, reported as Other; with status
  // 503 it stays Answered.
  const bool failed = QOR_FAILED(reply.result);
  // A failed reply without a status did not come to an answer.
  attempt.end =
      failed && reply.status == 0 && reply.end == QORWebAttempt::End::Answered ? QORWebAttempt::End::Other : reply.end;
  attempt.status = reply.status;
  attempt.retryAfter = std::move(reply.retryAfter);
  attempt.answerBegan = reply.answerBegan;
  // The failure's kind is left to the caller, which takes it from the result.
  if (failed) attempt.reason = reply.status != 0 ? "HTTP status " + std::to_string(reply.status) : "scripted failure";
  return reply.result;
}

void QORScriptedTransport::Push(const std::string& answer, HRESULT result) {
  std::lock_guard<std::mutex> lock(_mutex);
  _queue.push_back(Reply{result, answer});
}

void QORScriptedTransport::Push(Reply reply) {
  std::lock_guard<std::mutex> lock(_mutex);
  _queue.push_back(std::move(reply));
}

void QORScriptedTransport::SetDefault(const std::string& answer, HRESULT result) {
  std::lock_guard<std::mutex> lock(_mutex);
  _default = Reply{result, answer};
}

void QORScriptedTransport::SetHandler(std::function<Reply(const QORWebRequest&)> handler) {
  std::lock_guard<std::mutex> lock(_mutex);
  // An empty function hands replies back to the queue and default.
  _handler = std::move(handler);
}

std::vector<QORWebRequest> QORScriptedTransport::Requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

size_t QORScriptedTransport::RequestCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests.size();
}

std::vector<long long> QORScriptedTransport::TimeLimits() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _timeLimits;
}

void QORScriptedTransport::ClearRequests() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Both lists are cleared together to keep their indexes matching; the script stays.
  _requests.clear();
  _timeLimits.clear();
}
