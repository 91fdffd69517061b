// Builds a server's answer from a few choice bytes and a body, and says what
// the transport must make of it: status line, interim answer, headers,
// content encoding (encoded here), framing, and damage to the framing or the
// encoded stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AnswerChoices {
  static constexpr size_t kBytes = 7;  // choice bytes read before the body
  uint8_t status = 0;  // low 4 bits: the status; bit 4: an interim 100 first; bit 5: HTTP/1.0; bits 6-7: extra headers
  uint8_t encoding = 0;  // identity, gzip, deflate, br, zstd, identity named
  // Content-Length, chunked, until close, Content-Length too large, chunked
  // without end (framing % 5); chunked, the first chunk's size (framing / 5,
  // 0: the chunk size), which splits the body where its decoder sees it.
  uint8_t framing = 0;
  uint8_t cut = 0;      // 0: none; else the encoded body is cut at cut/256 of its length
  uint8_t corrupt = 0;  // 0: none; else one byte of the encoded body is changed
  uint8_t chunk = 0;    // chunk size
  uint8_t repeat = 0;   // the body text is repeated 2^(repeat % 16) times
  static AnswerChoices Read(const uint8_t* data);
};

struct BuiltAnswer {
  std::string wire;      // every byte the server sends
  int status = 0;        // the final status
  std::string body;      // what a 2xx answer decodes to, when undamaged
  bool hasBody = false;  // false for HEAD, 204 and 304
  // The framing ends early or the encoded stream is cut or changed: a 2xx
  // answer must fail (or, when only changed, give exactly `body`).
  bool cutShort = false;
  bool changed = false;
};

// `compression`: the client asked for encoded answers; without it the
// server sends identity. `head`: the request was HEAD.
BuiltAnswer BuildAnswer(const AnswerChoices& choices, const std::string& text, bool compression, bool head);
