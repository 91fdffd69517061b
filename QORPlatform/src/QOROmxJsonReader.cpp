// JSON facility, the stream reader: readers over the objects of a parsed
// document, sharing its hold.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "QOROmxJsonInternal.h"

using qoromx::kReaderParserLimit;
using qoromx::Release;
using qoromx::Retain;

// ---------------------------------------------------------------------------
// JSON::JIStream

namespace JSON {

// What the readers of one Parse or one ReadObjects share: the document, held
// once for all of them, and their count. A ReadObjects block places its
// readers right after its holder, in 16-byte slots.
struct ReaderHolder {
  std::atomic<size_t> live;
  QOROmxDocument* doc;
};
static_assert(sizeof(ReaderHolder) == 16, "readers follow their holder in 16-byte slots");
static_assert(sizeof(JIStream) == 16, "a reader is two words");

namespace {
ReaderHolder* NewHolder(size_t readers, QOROmxDocument* doc) {
  void* raw = ::operator new(sizeof(ReaderHolder) + readers * sizeof(JIStream));
  auto* holder = new (raw) ReaderHolder;
  holder->live.store(readers == 0 ? 1 : readers, std::memory_order_relaxed);
  holder->doc = doc;
  Retain(doc);
  return holder;
}

// Drops one reader; the last one releases the document and the block, which
// may hold the reader itself.
void Drop(ReaderHolder* holder) noexcept {
  if (holder->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Release(holder->doc);
  holder->~ReaderHolder();
  ::operator delete(static_cast<void*>(holder));
}

// A reader made by new sits 8 bytes past a 16-byte boundary; one in a block
// on it, and its memory goes with the block.
constexpr uintptr_t kSlot = 16;
constexpr uintptr_t kOwnMemory = 8;
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ % kSlot == 0, "blocks start on a slot boundary");
}  // namespace

void* JIStream::operator new(std::size_t size) {
  return static_cast<char*>(::operator new(size + kOwnMemory)) + kOwnMemory;
}

void JIStream::operator delete(void* p) noexcept {
  if (p && reinterpret_cast<uintptr_t>(p) % kSlot == kOwnMemory) ::operator delete(static_cast<char*>(p) - kOwnMemory);
}

JIStream::JIStream() = default;
JIStream::~JIStream() {
  if (_holder) Drop(_holder);
}

bool JIStream::Parse(const QORUnicodeString& text, bool /*strict: the only mode*/) {
  if (_holder) Drop(_holder);
  _holder = nullptr;
  QOROmxAny value;
  const HRESULT hr = QOROmxJson().parse(QOROmxUTF8String(text), value);
  // Readers take memory per object: the parser's structural index of a large
  // answer is not kept beside them.
  if (text.Size() > kReaderParserLimit) qoromx::DropThreadParser();
  if (hr != S_OK || !value.IsObject()) return false;
  QOROmxDocument* doc = QOROmxAnyAccess::Take(value);
  try {
    _holder = NewHolder(0, doc);
  } catch (const std::bad_alloc&) {
    Release(doc);
    return false;
  }
  Release(doc);  // the holder has its own hold
  _tape = 1;
  return true;
}

std::vector<std::unique_ptr<JIStream>> JIStream::ReadObjects(const char* name) const {
  std::vector<std::unique_ptr<JIStream>> readers;
  if (!_holder) return readers;
  const QOROmxTape tape = *_holder->doc;
  const uint64_t array = tape.Member(_tape, QOROmxKeyString(name).Text());
  if (array == 0 || tape.Kind(array) != QOROmxTape::kArray) return readers;
  const uint64_t end = tape.AfterScope(array) - 1;
  size_t count = 0;
  for (uint64_t e = array + 1; e < end; e = tape.After(e)) count += tape.Kind(e) == QOROmxTape::kObject ? 1 : 0;
  if (count == 0) return readers;
  readers.reserve(count);
  ReaderHolder* holder = NewHolder(count, _holder->doc);
  auto* slot = reinterpret_cast<JIStream*>(holder + 1);
  for (uint64_t e = array + 1; e < end; e = tape.After(e)) {
    if (tape.Kind(e) != QOROmxTape::kObject) continue;
    auto* reader = new (static_cast<void*>(slot++)) JIStream;
    reader->_holder = holder;
    reader->_tape = e;
    readers.emplace_back(reader);  // room reserved: cannot throw
  }
  return readers;
}

QORUnicodeString JIStream::ReadString(const char* name) const {
  QORUnicodeString text;
  if (!_holder) return text;
  const QOROmxTape tape = *_holder->doc;
  const uint64_t member = tape.Member(_tape, QOROmxKeyString(name).Text());
  if (member == 0) return text;
  if (qoromx::ValueText(tape, member, text) != S_OK) return QORUnicodeString();
  return text;
}

}  // namespace JSON
