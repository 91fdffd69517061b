// Decoding of compressed answer bodies (gzip, deflate, br, zstd) as they
// arrive, checking that every encoding reaches its end of stream and that its
// check holds. Internal to the web-service layer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One encoding's decoder.
class QORWebDecoder {
 public:
  // Receives decoded bytes; false stops the decoding (the sink refused them).
  using Sink = std::function<bool(const char* data, size_t size)>;
  virtual ~QORWebDecoder() = default;
  // Decodes `size` bytes into the sink. False when the stream is corrupt or
  // the sink refused bytes; `Failure()` then says why (empty when the sink
  // refused).
  virtual bool Feed(const char* data, size_t size, const Sink& sink) = 0;
  // Whether the stream reached its end.
  virtual bool Finished() const = 0;
  const std::string& Failure() const { return _failure; }

 protected:
  bool Fail(std::string why) {
    _failure = std::move(why);
    return false;
  }

 private:
  std::string _failure;
};

// The decoders of a Content-Encoding value, applied in the order given (the
// last encoding named is undone first).
class QORWebDecoding {
 public:
  // Builds the chain for a header value such as "gzip" or "deflate, br";
  // false (with `Failure()`) for an encoding not supported or too many.
  bool Configure(std::string_view contentEncoding);
  // Whether any decoder is in the chain.
  bool Active() const { return !_chain.empty(); }
  // Decodes a piece of the body into the sink; false on a corrupt stream
  // (`Failure()` says why) or when the sink refused bytes (empty reason).
  bool Feed(const char* data, size_t size, const QORWebDecoder::Sink& sink);
  // Why a body that has fully arrived is not a whole encoded stream, or "".
  std::string CheckFinished() const;
  const std::string& Failure() const { return _failure; }
  // Notes why the body's encodings cannot be undone, for a list that
  // Configure is never given.
  void Refuse(std::string why) { _failure = std::move(why); }

  // The Accept-Encoding value naming every supported encoding.
  static const char* AcceptEncoding();

 private:
  bool FeedFrom(size_t index, const char* data, size_t size, const QORWebDecoder::Sink& sink);

  std::vector<std::unique_ptr<QORWebDecoder>> _chain;  // in the order to undo
  std::vector<std::string> _names;                     // of the decoders, same order
  std::string _failure;
};
