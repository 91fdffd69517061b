// JSON facility, the stream reader: readers over the objects of a parsed
// document, sharing its hold.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "QOROmxJsonInternal.h"

using qoromx::kReaderParserLimit;
using qoromx::Release;
using qoromx::Retain;

// ---------------------------------------------------------------------------
// JSON::JIStream

namespace JSON {

// What the readers of one document share: the document, held once for all
// of them, and the count of their holders (a reader that Parse filled, each
// copy of a reader, each batch). A ReadObjects block places its readers
// right after its holder; they hold nothing themselves, the batch holds the
// block for them.
struct alignas(JIStream) ReaderHolder {
  std::atomic<size_t> live;
  QOROmxDocument* doc;
};
static_assert(sizeof(ReaderHolder) % alignof(JIStream) == 0, "readers follow their holder");

namespace {
// A holder of `doc` with room for `readers` readers after it, held once.
ReaderHolder* NewHolder(size_t readers, QOROmxDocument* doc) {
  void* raw = ::operator new(sizeof(ReaderHolder) + readers * sizeof(JIStream));
  auto* holder = new (raw) ReaderHolder;
  holder->live.store(1, std::memory_order_relaxed);
  holder->doc = doc;
  Retain(doc);
  return holder;
}

void Hold(ReaderHolder* holder) noexcept { holder->live.fetch_add(1, std::memory_order_relaxed); }

// Drops one hold; the last one releases the document and the block, with
// the readers placed in it (which own nothing to let go of).
void Drop(ReaderHolder* holder) noexcept {
  if (holder->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Release(holder->doc);
  holder->~ReaderHolder();
  ::operator delete(static_cast<void*>(holder));
}
}  // namespace

JIStream::JIStream() = default;
JIStream::~JIStream() {
  if (_holder) Drop(_holder);
}

JIStream::JIStream(const JIStream& o) : _holder(o._holder), _tape(o._tape) {
  if (_holder) Hold(_holder);
}

JIStream& JIStream::operator=(const JIStream& o) {  // NOLINT(bugprone-unhandled-self-assignment)
  // The new hold is taken before the old one goes: assigning a reader to
  // itself, or from a reader of the same document, keeps the document.
  if (o._holder) Hold(o._holder);
  if (_holder) Drop(_holder);
  _holder = o._holder;
  _tape = o._tape;
  return *this;
}

JIStreams::~JIStreams() {
  if (_holder) Drop(_holder);
}

JIStreams& JIStreams::operator=(JIStreams&& o) noexcept {
  if (this != &o) {
    if (_holder) Drop(_holder);
    _holder = o._holder;
    _size = o._size;
    o._holder = nullptr;
    o._size = 0;
  }
  return *this;
}

const JIStream* JIStreams::begin() const { return _holder ? reinterpret_cast<const JIStream*>(_holder + 1) : nullptr; }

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

JIStreams JIStream::ReadObjects(const char* name) const {
  JIStreams readers;
  if (!_holder) return readers;
  const QOROmxTape tape = *_holder->doc;
  const uint64_t array = tape.Member(_tape, QOROmxKeyString(name).Text());
  if (array == 0 || tape.Kind(array) != QOROmxTape::kArray) return readers;
  const uint64_t end = tape.AfterScope(array) - 1;
  // Room for every element when the array's count is exact (a walk over it
  // otherwise): the objects are placed in one walk.
  size_t room = tape.Count(array);
  if (room >= QOROmxTape::kSaturated) {
    room = 0;
    for (uint64_t e = array + 1; e < end; e = tape.After(e)) room += tape.Kind(e) == QOROmxTape::kObject ? 1 : 0;
  }
  if (room == 0) return readers;
  ReaderHolder* holder = NewHolder(room, _holder->doc);
  // The readers are placed without a hold of their own: the batch holds the
  // block for all of them, and lets it go without destroying them.
  auto* const first = reinterpret_cast<JIStream*>(holder + 1);
  JIStream* slot = first;
  for (uint64_t e = array + 1; e < end; e = tape.After(e)) {
    if (tape.Kind(e) != QOROmxTape::kObject) continue;
    auto* reader = new (static_cast<void*>(slot++)) JIStream;
    reader->_holder = holder;
    reader->_tape = e;
  }
  readers._holder = holder;
  readers._size = static_cast<size_t>(slot - first);
  if (readers._size == 0) readers = JIStreams();  // no object among the elements
  return readers;
}

QORUnicodeString JIStream::ReadString(const char* name) const {
  if (!_holder) return QORUnicodeString();
  const QOROmxTape tape = *_holder->doc;
  const uint64_t member = tape.Member(_tape, QOROmxKeyString(name).Text());
  if (member == 0) return QORUnicodeString();
  if (tape.Kind(member) == QOROmxTape::kString) {
    const std::string_view text = tape.Text(member);
    if (text.size() <= QORUnicodeString::kInline) return QORUnicodeString(text);  // cannot fail
  }
  QORUnicodeString text;
  if (qoromx::ValueText(tape, member, text) != S_OK) return QORUnicodeString();
  return text;
}

}  // namespace JSON
