/*
 * Turns a few choice bytes and a text into the raw bytes of one HTTP answer, together with what a
 * reader should make of them: the status, the decoded body, and whether the body was cut short or
 * changed. BuildAnswer repeats the text, encodes it, then cuts and corrupts the encoded bytes, and
 * last puts headers and framing around the result. That order matters: the framing describes the
 * damaged payload, so damage to compressed data shows up only in decoding.
 */
#include "http_answer.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
// Upper bound of the repeated text before encoding, 393,216 bytes. A single text longer than this
// gives an empty body.
constexpr size_t kMaxBody = size_t(384) << 10;

struct StatusEntry {
  int code;
  const char* reason;
};
// Sixteen entries, so the low four bits of the status byte index the table without a range check.
const StatusEntry kStatuses[16] = {{200, "OK"},
                                   {200, "OK"},
                                   {200, ""},
                                   {201, "Created"},
                                   {203, "Other"},
                                   {204, "No Content"},
                                   {206, "Partial"},
                                   {299, "Odd"},
                                   {304, "Not Modified"},
                                   {400, "Bad Request"},
                                   {404, "Not Found"},
                                   {429, "Too Many Requests"},
                                   {500, "Error"},
                                   {502, "Bad Gateway"},
                                   {503, "Unavailable"},
                                   {504, "Gateway Timeout"}};

// The order must match kEncodingNames. kIdentity sends no Content-Encoding line, while
// kIdentityNamed sends the same plain bytes labelled "identity".
enum Encoding { kIdentity, kGzip, kDeflate, kBrotli, kZstd, kIdentityNamed, kEncodings };
const char* const kEncodingNames[kEncodings] = {nullptr, "gzip", "deflate", "br", "zstd", "identity"};

enum Framing { kLength, kChunked, kUntilClose, kLengthTooLarge, kChunkedNoEnd, kFramings };

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "encoder failed: %s\n", what);
  std::abort();
}

// gzip (windowBits 31) or zlib-wrapped deflate (15).
std::string Deflate(const std::string& in, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  // deflateBound needs the initialised stream. With that much room, the single Z_FINISH call below
  // can complete the whole stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  // The bound is 0 when it does not fit in size_t. BrotliEncoderCompress then takes `size` as the
  // capacity and leaves the compressed length in it.
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(&out[0])))
    Die("brotli");
  out.resize(size);
  return out;
}

// With the content checksum, so that a changed byte is detectable.
std::string Zstd(const std::string& in) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, &out[0], out.size(), in.data(), in.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) Die("zstd");
  out.resize(n);
  return out;
}

std::string Encode(int encoding, const std::string& body) {
  switch (encoding) {
    case kGzip:
      return Deflate(body, 31);
    case kDeflate:
      return Deflate(body, 15);
    case kBrotli:
      return Brotli(body);
    case kZstd:
      return Zstd(body);
    default:
      return body;
  }
}

std::string RepeatedBody(const std::string& text, unsigned repeat) {
  std::string body;
  // One to 32768 copies, stopping at the last whole copy that fits. A text of 100 bytes with
  // repeat 15 gives 3932 copies, 393,200 bytes.
  const size_t times = size_t(1) << (repeat % 16);
  if (text.empty()) return body;
  body.reserve(std::min(kMaxBody, text.size() * times));
  for (size_t i = 0; i < times && body.size() + text.size() <= kMaxBody; ++i) body += text;
  return body;
}

// Extra header lines by set: a Retry-After of 0; one of a second with
// Connection: close; a large block of headers; an unreadable Retry-After and a
// date in the past, with chunk extensions and trailers. Every set waits
// no time before a retry, or gives up retrying at once.
std::string ExtraHeaders(unsigned set) {
  switch (set) {
    case 1:
      return "Retry-After: 1\r\nConnection: close\r\n";
    case 2: {
      std::string block = "Retry-After: 0\r\nContent-Type: application/json; charset=utf-8\r\n";
      // Forty lines of 211 or 212 bytes, 8,470 bytes in all.
      for (int i = 0; i < 40; ++i) block += "X-Pad-" + std::to_string(i) + ": " + std::string(200, 'p') + "\r\n";
      return block;
    }
    case 3:
      // The last one counts.
      return "retry-after:  soon \r\nRetry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n";
    default:
      return "Retry-After: 0\r\n";
  }
}

// The chunks of `payload`: the first of `first` bytes when that is not 0,
// then of `chunkSize`. Each chunk reaches the transport's decoders as one
// piece, so that the split point chooses where they see a piece end.
std::string Chunked(const std::string& payload, size_t first, size_t chunkSize, bool extensions, bool end) {
  std::string out;
  static const char kHex[] = "0123456789abcdef0123456789ABCDEF";
  bool upper = false;
  for (size_t at = 0, n = 0; at < payload.size(); at += n, upper = !upper) {
    // Both sizes are at least 1 here, so the loop advances and no chunk of size 0, which would end
    // the body, is written early.
    n = std::min(at == 0 && first != 0 ? first : chunkSize, payload.size() - at);
    std::string size;
    // Hex digits from the lowest up, each put in front. The case alternates between chunks: 171 is
    // "ab" in the first and "AB" in the second.
    for (size_t v = n; v; v >>= 4) size.insert(size.begin(), kHex[(v & 15) + (upper ? 16 : 0)]);
    out += size + (extensions ? ";ext=\"x\"\r\n" : "\r\n");
    out.append(payload, at, n);
    out += "\r\n";
  }
  if (end) out += extensions ? "0;last\r\nX-Trailer: done\r\n\r\n" : "0\r\n\r\n";
  return out;
}

// The framing's header lines and the body bytes as they travel.
void Frame(const AnswerChoices& c, const std::string& payload, BuiltAnswer& a, std::string& head) {
  // The remainder picks the framing and the quotient, 0 to 51, the length of the first chunk: 36
  // means kChunked with a first chunk of 7 bytes.
  const int framing = c.framing % kFramings;
  const size_t chunkSize = 1 + size_t(c.chunk) * 64;
  const bool extensions = (c.status >> 6) == 3;
  switch (framing) {
    case kLength:
    case kLengthTooLarge:
      // The excess is 1 to 256 bytes, so the announced length is out of reach even when c.chunk is
      // 0. Without a body the header is still written, as an answer to HEAD may carry it.
      head += "Content-Length: " + std::to_string(payload.size() + (framing == kLengthTooLarge ? 1 + c.chunk : 0)) +
              "\r\n\r\n";
      a.wire = head + (a.hasBody ? payload : std::string());
      // Keeps a cut already recorded by BuildAnswer.
      a.cutShort = a.cutShort || (framing == kLengthTooLarge && a.hasBody);
      return;
    case kChunked:
    case kChunkedNoEnd:
      head += "Transfer-Encoding: chunked\r\n\r\n";
      a.wire = head + (a.hasBody ? Chunked(payload, c.framing / kFramings, chunkSize, extensions, framing == kChunked)
                                 : std::string());
      a.cutShort = a.cutShort || (framing == kChunkedNoEnd && a.hasBody);
      return;
    default:
      // No header gives the length, so only closing the connection ends this body.
      head += "\r\n";
      a.wire = head + (a.hasBody ? payload : std::string());
      return;
  }
}
}  // namespace

// `d` must hold at least seven bytes.
AnswerChoices AnswerChoices::Read(const uint8_t* d) {
  AnswerChoices c;
  c.status = d[0];
  c.encoding = d[1];
  c.framing = d[2];
  c.cut = d[3];
  c.corrupt = d[4];
  c.chunk = d[5];
  c.repeat = d[6];
  return c;
}

BuiltAnswer BuildAnswer(const AnswerChoices& c, const std::string& text, bool compression, bool head) {
  BuiltAnswer a;
  // The status byte holds four choices. 0x75 is entry 5 (204), after a 100 Continue (0x10), as
  // HTTP/1.0 (0x20), with header set 1 (top two bits).
  const StatusEntry& s = kStatuses[c.status & 15];
  a.status = s.code;
  a.hasBody = !head && s.code != 204 && s.code != 304;
  const int encoding = compression ? c.encoding % kEncodings : kIdentity;
  const bool encoded = encoding != kIdentity && encoding != kIdentityNamed;
  a.body = RepeatedBody(text, c.repeat);
  std::string payload = Encode(encoding, a.body);
  if (c.cut != 0 && !payload.empty()) {
    // Keeps c.cut/256 of the bytes, so at least one is lost: 1000 bytes with cut 128 become 500,
    // and a single byte becomes none.
    payload.resize(payload.size() * c.cut / 256);
    // An identity body cut short is simply a shorter body, and an empty one
    // is empty whatever its label.
    if (encoded && !payload.empty())
      a.cutShort = true;
    else
      a.body = payload;
  }
  // Brotli carries no check: a changed byte may decode to other text.
  if (c.corrupt != 0 && !payload.empty() && encoding != kBrotli) {
    // c.corrupt - 1 is at most 254, which keeps the index inside the payload. With 510 bytes and
    // corrupt 128, bit 0 of byte 254 is flipped.
    payload[payload.size() * (c.corrupt - 1) / 255] ^= static_cast<char>(1 << (c.corrupt & 7));
    if (encoded)
      a.changed = true;
    else
      a.body = payload;
  }
  std::string wire = (c.status & 0x10) ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
  wire += std::string((c.status & 0x20) ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(s.code) + " " + s.reason + "\r\n";
  wire += ExtraHeaders(c.status >> 6);
  if (encoding != kIdentity) wire += std::string("Content-Encoding: ") + kEncodingNames[encoding] + "\r\n";
  // These statuses end at the blank line and get no framing header, whereas an answer to HEAD
  // still goes through Frame for its headers.
  if (s.code == 204 || s.code == 304) {
    a.wire = wire + "\r\n";
  } else {
    Frame(c, payload, a, wire);
  }
  // Comes last because the steps above fill a.body even when no body is sent.
  if (!a.hasBody) a.body.clear();
  return a;
}
