// A one-thread HTTP peer on 127.0.0.1 for the transport fuzzer: for each
// connection it reads one request, writes the scripted bytes as they are and
// closes, so that no exchange can wait for more.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // The bytes written on each following connection: the n-th connection
  // gets replies[n], connections past the last get the last one.
  void Script(std::vector<std::string> replies);
  // The request lines and header blocks received since the last Script.
  std::vector<std::string> Requests();

 private:
  void Serve();
  void Answer(int fd);

  int _listener = -1;
  int _port = 0;
  std::thread _thread;
  std::mutex _mutex;
  std::vector<std::string> _replies;
  std::vector<std::string> _requests;
  size_t _served = 0;
  bool _stop = false;
};
