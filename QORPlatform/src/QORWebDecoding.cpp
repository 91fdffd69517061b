#include "QORWebDecoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {
// Decoded bytes handed on at a time.
constexpr size_t kOutputChunk = size_t(64) << 10;
// Encodings one answer may stack (libcurl allows as many).
constexpr size_t kMaxEncodings = 5;
// Largest zstd window accepted: 8 MiB, the bound HTTP's zstd coding sets for
// decoders, which keeps a hostile frame from claiming gigabytes.
constexpr int kZstdWindowLogMax = 23;

// gzip, zlib-wrapped deflate, or raw deflate (some servers send "deflate"
// without the zlib wrapper). Which deflate it is comes from the first two
// bytes, a zlib header or not, as browsers decide it, however the body is
// split: a first piece of one byte is held until the second arrives.
class ZlibDecoder : public QORWebDecoder {
 public:
  explicit ZlibDecoder(bool gzip) : _gzip(gzip) {
    if (gzip) Init(15 + 16);
  }
  ~ZlibDecoder() override {
    if (_ready) inflateEnd(&_z);
  }

  bool Feed(const char* data, size_t size, const Sink& sink) override {
    if (_gzip || _decided) return Inflate(data, size, sink);
    const size_t take = std::min(size, sizeof _head - _headSize);
    std::memcpy(_head + _headSize, data, take);
    _headSize += take;
    if (_headSize < sizeof _head) return true;
    _decided = true;
    Init(IsZlibHeader(_head) ? 15 : -15);
    return Inflate(_head, sizeof _head, sink) && Inflate(data + take, size - take, sink);
  }
  bool Finished() const override { return _ended; }

 private:
  // RFC 1950: method 8 (deflate), a window of at most 32 KiB, and a check
  // that makes the two bytes a multiple of 31.
  static bool IsZlibHeader(const char* head) {
    const unsigned cmf = static_cast<unsigned char>(head[0]), flg = static_cast<unsigned char>(head[1]);
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
  }
  void Init(int windowBits) {
    _z = z_stream{};
    _ready = inflateInit2(&_z, windowBits) == Z_OK;
  }
  bool Inflate(const char* data, size_t size, const Sink& sink) {
    if (!_ready) return Fail("out of memory for the decoder");
    _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    _z.avail_in = static_cast<uInt>(size);
    bool outputFull = false;
    while (_z.avail_in > 0 || (outputFull && !_ended)) {
      if (_ended) return Fail("data after the end of the compressed stream");
      _z.next_out = reinterpret_cast<Bytef*>(_out);
      _z.avail_out = sizeof _out;
      const int rc = inflate(&_z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(std::string("corrupt data: ") + (_z.msg ? _z.msg : "inflate failed"));
      }
      const size_t made = sizeof _out - _z.avail_out;
      if (made > 0 && !sink(_out, made)) return false;
      if (rc == Z_STREAM_END) _ended = true;
      outputFull = _z.avail_out == 0;
      if (rc == Z_BUF_ERROR && made == 0) break;  // needs more input
    }
    return true;
  }

  const bool _gzip;
  bool _decided = false;  // deflate: the first two bytes have chosen the format
  char _head[2] = {};
  size_t _headSize = 0;
  bool _ready = false;
  bool _ended = false;
  z_stream _z{};
  char _out[kOutputChunk];
};

class BrotliDecoder : public QORWebDecoder {
 public:
  BrotliDecoder() : _state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(_state); }

  bool Feed(const char* data, size_t size, const Sink& sink) override {
    if (!_state) return Fail("out of memory for the decoder");
    const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
    size_t inLeft = size;
    while (inLeft > 0 || _moreOutput) {
      // `_result` outlives the call, so bytes arriving in a later `Feed` after the end are refused
      // too.
      if (_result == BROTLI_DECODER_RESULT_SUCCESS) return Fail("data after the end of the compressed stream");
      uint8_t* out = _out;
      size_t outLeft = sizeof _out;
      _result = BrotliDecoderDecompressStream(_state, &inLeft, &in, &outLeft, &out, nullptr);
      if (_result == BROTLI_DECODER_RESULT_ERROR) {
        return Fail(std::string("corrupt data: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(_state)));
      }
      const size_t made = sizeof _out - outLeft;
      if (made > 0 && !sink(reinterpret_cast<const char*>(_out), made)) return false;
      _moreOutput = _result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
      if (_result == BROTLI_DECODER_RESULT_SUCCESS && inLeft > 0) {
        return Fail("data after the end of the compressed stream");
      }
    }
    return true;
  }
  bool Finished() const override { return _result == BROTLI_DECODER_RESULT_SUCCESS; }

 private:
  BrotliDecoderState* _state;
  BrotliDecoderResult _result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  bool _moreOutput = false;
  uint8_t _out[kOutputChunk];
};

// One or more zstd frames, each complete.
class ZstdDecoder : public QORWebDecoder {
 public:
  ZstdDecoder() : _stream(ZSTD_createDStream()) {
    if (_stream) ZSTD_DCtx_setParameter(_stream, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(_stream); }

  bool Feed(const char* data, size_t size, const Sink& sink) override {
    if (!_stream) return Fail("out of memory for the decoder");
    ZSTD_inBuffer in{data, size, 0};
    bool outputFull = false;
    // Input left after a finished frame starts the next one in the same stream, and `_frameEnded`
    // turns false again until that frame is complete.
    while (in.pos < in.size || outputFull) {
      ZSTD_outBuffer out{_out, sizeof _out, 0};
      const size_t before = in.pos;
      const size_t rc = ZSTD_decompressStream(_stream, &out, &in);
      if (ZSTD_isError(rc)) return Fail(std::string("corrupt data: ") + ZSTD_getErrorName(rc));
      if (out.pos > 0 && !sink(_out, out.pos)) return false;
      // A call that found nothing more to do (the frame had ended with the
      // output full) leaves the state as it was.
      if (rc == 0 || in.pos > before || out.pos > 0) _frameEnded = rc == 0;
      outputFull = out.pos == out.size;
    }
    return true;
  }
  bool Finished() const override { return _frameEnded; }

 private:
  ZSTD_DStream* _stream;
  bool _frameEnded = false;
  char _out[kOutputChunk];
};

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Expects a lower-case name. Null stands for an unknown name or a failed allocation; a library
// state that could not be created shows up at the first `Feed` instead.
std::unique_ptr<QORWebDecoder> MakeDecoder(const std::string& name) {
  try {
    if (name == "gzip" || name == "x-gzip") return std::make_unique<ZlibDecoder>(true);
    if (name == "deflate") return std::make_unique<ZlibDecoder>(false);
    if (name == "br") return std::make_unique<BrotliDecoder>();
    if (name == "zstd") return std::make_unique<ZstdDecoder>();
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

// A name fit to quote in a log line: a short token, or "?".
std::string Quotable(const std::string& name) {
  constexpr size_t kMaxName = 32;
  if (name.empty() || name.size() > kMaxName) return "?";
  for (char c : name) {
    // Upper case is absent because `Configure` has already lowered the name.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return "?";
  }
  return name;
}
}  // namespace

// "GZIP, identity, br" gives the names gzip and br, and the chain br, gzip. The chain is appended
// to, not cleared, so call this once per object.
bool QORWebDecoding::Configure(std::string_view contentEncoding) {
  std::vector<std::string> names;
  while (!contentEncoding.empty()) {
    const size_t comma = contentEncoding.find(',');
    const std::string name = Lowered(Trim(contentEncoding.substr(0, comma)));
    // Without the npos case, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    contentEncoding.remove_prefix(comma == std::string_view::npos ? contentEncoding.size() : comma + 1);
    if (!name.empty() && name != "identity") names.push_back(name);
  }
  if (names.size() > kMaxEncodings) {
    _failure = "more than " + std::to_string(kMaxEncodings) + " content encodings";
    return false;
  }
  // The last encoding applied is undone first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::unique_ptr<QORWebDecoder> decoder = MakeDecoder(*it);
    if (!decoder) {
      _failure = "unsupported content encoding " + Quotable(*it);
      return false;
    }
    // Both vectors grow together, since `FeedFrom` and `CheckFinished` use one index for both.
    _chain.push_back(std::move(decoder));
    _names.push_back(*it);
  }
  return true;
}

bool QORWebDecoding::Feed(const char* data, size_t size, const QORWebDecoder::Sink& sink) {
  return FeedFrom(0, data, size, sink);
}

bool QORWebDecoding::FeedFrom(size_t index, const char* data, size_t size, const QORWebDecoder::Sink& sink) {
  // Past the last decoder the bytes are plain; with an empty chain they pass through unchanged.
  if (index == _chain.size()) return sink(data, size);
  QORWebDecoder& decoder = *_chain[index];
  const bool ok =
      decoder.Feed(data, size, [&](const char* out, size_t n) { return FeedFrom(index + 1, out, n, sink); });
  // The decoder deepest in the chain that fails records its reason first. Those above it see only
  // a refusing sink, so their own reason is empty and the first one stands.
  if (!ok && _failure.empty() && !decoder.Failure().empty()) {
    _failure = "the " + _names[index] + " answer is corrupt: " + decoder.Failure();
  }
  return ok;
}

// Goes in undo order, so the outermost unfinished encoding is named. An empty body with a decoder
// in the chain counts as cut short.
std::string QORWebDecoding::CheckFinished() const {
  for (size_t i = 0; i < _chain.size(); ++i) {
    if (!_chain[i]->Finished()) return "the " + _names[i] + " answer ends before its end of stream";
  }
  return std::string();
}

// Keep in step with `MakeDecoder`: a name listed here but unknown there would make `Configure`
// refuse the answer.
const char* QORWebDecoding::AcceptEncoding() { return "gzip, deflate, br, zstd"; }
