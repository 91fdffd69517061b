/*
 * Turns a result code into text for people: a short name and a one-sentence description. Both
 * functions first test for an HTTP status carried in the code, then search a table, then fall back
 * to a generic text, so an unknown code still gets an answer. The names come from the trace
 * class's table and the descriptions from the one here, so a code may be in one and not the other.
 */
#include "QORResultNames.h"

#include <cstdint>
#include <cstdio>

#include "PLMCfgInTraceClass.h"

namespace {

// The HTTP status of a code made from a failed status, or 0.
int HttpStatus(HRESULT code) {
  const uint32_t u = static_cast<uint32_t>(code);
  const int status = static_cast<int>(u & 0xFFFFu);
  // 0x80190194 has the upper half 0x8019 and the lower half 0x194, giving 404; 0x80190063 (99)
  // gives 0, which callers take as "not HTTP" and go on to their tables.
  return (u & 0xFFFF0000u) == 0x80190000u && status >= 100 && status <= 999 ? status : 0;
}

struct Described {
  HRESULT code;
  const char* description;
};

// Searched from the top, so the first row with a given code wins.
const Described kDescriptions[] = {
    {S_OK, "success"},
    {S_FALSE, "success with nothing done: no entity given, or the members' ids could not be resolved"},
    {S_PARTIALLY_FAILED, "the server did not process some instances; their records are left as they were"},
    {E_FAIL, "the answer does not hold what the operation needs"},
    {E_INVALIDARG, "an input is empty or null"},
    {E_UNEXPECTED, "the object's identifier is not a simple one"},
    {E_NOT_INDEXED, "the server has not indexed the instances"},
    {E_OUTOFMEMORY, "out of memory"},
    {QOR_E_WS_NOT_CONFIGURED, "the web-service settings cannot be used (no base URL or a bad value); nothing was sent"},
    {QOR_E_WS_TRANSPORT,
     "no complete answer: name resolution, a refused or reset connection, TLS, or broken framing or encoding"},
    {QOR_E_WS_TIMEOUT, "no complete answer within the time allowed"},
    {QOR_E_WS_TOO_LARGE, "the answer is larger than the configured limit"},
    {QOR_E_WS_CANCELLED, "the host cancelled the call"},
    {QOR_E_WS_NO_CREDENTIAL, "the credential provider gave no Authorization value; nothing was sent"},
    {QOR_E_JSON_PARSE, "the answer is not valid JSON"},
    {QOR_E_JSON_NOT_FOUND, "the answer lacks a member the operation needs"},
    {QOR_E_JSON_TYPE, "a member of the answer has the wrong type"},
    {QOR_E_PLMID_NOT_FOUND, "a physical id is unknown to the identifier map"},
};

}  // namespace

std::string QORResultName(HRESULT code) {
  if (const int status = HttpStatus(code)) return "HTTP " + std::to_string(status);
  if (const char* name = PLMCfgInTraceClass::valueToMacro.Find(static_cast<long>(code))) return name;
  // Needs 11 bytes: "0x", eight digits and the NUL.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(code)));
  return hex;
}

std::string QORResultDescription(HRESULT code) {
  if (const int status = HttpStatus(code)) return "the server answered with HTTP status " + std::to_string(status);
  for (const Described& d : kDescriptions) {
    if (d.code == code) return d.description;
  }
  // The sign bit of an HRESULT marks failure, so even an unlisted code can be classed.
  return code < 0 ? "a failure without a description" : "a success without a description";
}
