/// \file
/// JSON facility of the stand-in platform: an object writer, a read-only value
/// tree over a parsed document, and a stream reader.
///
/// Writing escapes every string and keeps member order. Reading is backed by
/// a DOM parser: a value is a small handle (document, position in it, and the
/// element an array last gave) that reads the parsed document in place.
/// Arrays read in order step from the last element given; other positional
/// reads go through an index of the array, built once per document.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QORSystem.h"
#include "QORUnicodeString.h"

/// A member name. It refers to the name's characters, which must outlive it
/// (a literal, or a text that lives while the key is used).
/// The writer checks a name the first time it is put and remembers the
/// outcome in the key, so that a key put for many members is scanned once.
class QOR_PLATFORM_API QOROmxKeyString {
 public:
  /// The key of the characters of \a name (null: the empty name).
  explicit QOROmxKeyString(const char* name) : _text(name ? name : "", name ? std::strlen(name) : 0) {}
  /// Copies the key with what its check found.
  ///@{
  QOROmxKeyString(const QOROmxKeyString& o) : _text(o._text), _checked(o._checked.load(std::memory_order_relaxed)) {}
  QOROmxKeyString& operator=(const QOROmxKeyString& o) {
    _text = o._text;
    _checked.store(o._checked.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  ///@}
  std::string_view Text() const { return _text; }  ///< The name's characters.

 private:
  friend class QOROmxJsonObject;
  std::string_view _text;
  /// 0 until checked; then what the check found (see QOROmxJson.cpp). Atomic
  /// so that a key shared by threads may be put by all of them.
  mutable std::atomic<uint8_t> _checked{0};
};

class QOROmxJsonObject;

/// A JSON array being written, element by element.
class QOR_PLATFORM_API QOROmxJsonArray {
 public:
  QOROmxJsonArray() = default;
  /// Appends a string element; a text that is not valid UTF-8 is refused
  /// (E_INVALIDARG) and nothing is added. Every put either adds its value
  /// whole or adds nothing; memory running out passes on as std::bad_alloc.
  HRESULT PutString(const QORUnicodeString& value);
  /// Appends the object as it is now.
  HRESULT PutObject(const QOROmxJsonObject& value);
  int Size() const { return _count; }  ///< The number of elements.
  /// Makes room for `bytes` of element text, so that an array whose size the
  /// caller can foresee is not copied as it grows. E_OUTOFMEMORY, the array
  /// unchanged, when the room cannot be had.
  HRESULT Reserve(size_t bytes);
  /// Bytes of element text put so far.
  size_t TextSize() const { return _items ? _items->size() : 0; }
  /// S_OK, or the failure of a put that was refused: an array that refused a
  /// value is not a faithful copy of what was put, and neither is anything
  /// built from it.
  HRESULT Status() const { return _status; }
  /// The array as JSON text.
  QORUnicodeString ToString() const;

 private:
  friend class QOROmxJsonObject;
  /// The elements' text, made writable (unshared); null when memory runs out.
  std::string* Items();
  std::string_view ItemsText() const { return _items ? std::string_view(*_items) : std::string_view(); }
  /// Elements, comma-separated, without brackets; shared with the objects a
  /// large array was put into, and copied before it changes while shared.
  std::shared_ptr<std::string> _items;
  int _count = 0;
  HRESULT _status = S_OK;
};

/// A JSON object being written, member by member (a request body).
class QOR_PLATFORM_API QOROmxJsonObject {
 public:
  QOROmxJsonObject() = default;
  /// Keys and texts must be valid UTF-8: anything else is refused
  /// (E_INVALIDARG), nothing is added and Status() reports it. Memory
  /// running out passes on as std::bad_alloc, the object as it was.
  HRESULT PutString(const QOROmxKeyString& key, const QORUnicodeString& value);
  /// Adds the member \a key with the JSON boolean \a value.
  HRESULT PutBoolean(const QOROmxKeyString& key, bool value);
  /// Adds the array as it is now.
  HRESULT PutJsonArray(const QOROmxKeyString& key, const QOROmxJsonArray& value);
  /// The object as JSON text, members in the order they were put.
  QORUnicodeString ToString() const;
  /// The same text, the object left empty: a large array put into it that
  /// nothing else holds any more lends the text its memory instead of being
  /// copied into a new one.
  QORUnicodeString TakeString();
  /// S_OK, or the failure of a put that was refused (here or in an array or
  /// object put into this one).
  HRESULT Status() const { return _status; }

 private:
  friend class QOROmxJsonArray;
  void Key(const QOROmxKeyString& key, bool escape);
  /// Whether the key may be put (valid UTF-8), and whether it must be escaped;
  /// the key remembers the outcome.
  static bool AcceptableKey(const QOROmxKeyString& key, bool& escape);
  size_t TextSize() const;
  void AppendTo(std::string& out) const;
  /// TakeString for an object of one large array: the text built in place of
  /// the array's elements.
  std::string TextInSplice();
  std::string _members;  ///< members, comma-separated, without braces
  /// The elements of a large array put into this object, which belong at
  /// `at` in _members.
  struct Splice {
    size_t at;
    std::shared_ptr<const std::string> items;
  };
  std::vector<Splice> _splices;
  HRESULT _status = S_OK;
};

/// The UTF-8 form of a string. It refers to the string, which must outlive it.
class QOR_PLATFORM_API QOROmxUTF8String {
 public:
  explicit QOROmxUTF8String(const QORUnicodeString& text) : _text(&text) {}  ///< The form of \a text.
  std::string_view Text() const { return _text->View(); }                    ///< The text's bytes.
  /// Bytes past the text's end that belong to its room and may be read.
  size_t Spare() const { return _text->Capacity() - _text->Size(); }

 private:
  const QORUnicodeString* _text;
};

/// What a value reads in its parsed document: a tape of 64-bit words, one per
/// value (two for a number), its kind in the top byte; an array or object
/// word holds the place after its end and its element count, a string word
/// the place of its text in the string buffer, after the text's 32-bit length.
struct QOROmxTape {
  const uint64_t* words = nullptr;   ///< the tape
  const uint8_t* strings = nullptr;  ///< the string buffer
};
struct QOROmxDocument;

/// A value of a parsed document (or the empty value).
///
/// The value that parse fills, and its copies, hold the document; every
/// value read from it (members, elements and their copies) refers into the
/// document and is valid while one of those holders lives. Values of one tree
/// may be read from several threads at once, each thread through values of
/// its own. The reads of the walks (members, elements in order, short texts)
/// are inline; the rest is in the library.
class QOR_PLATFORM_API QOROmxAny {
 public:
  QOROmxAny() = default;
  /// Copies or moves the value; a copy of a holder holds the document too.
  ///@{
  QOROmxAny(const QOROmxAny&);
  QOROmxAny& operator=(const QOROmxAny&);
  QOROmxAny(QOROmxAny&&) noexcept;
  QOROmxAny& operator=(QOROmxAny&&) noexcept;
  ///@}
  ~QOROmxAny() {
    if (_holder) Release(_doc);
  }

  /// S_OK and the member when this is an object holding `key`;
  /// QOR_E_JSON_NOT_FOUND when the object lacks it, QOR_E_JSON_TYPE when this
  /// is not an object. `out` may be this very value; an `out` that holds this
  /// value's document keeps holding it.
  HRESULT MapGetValue(const QOROmxKeyString& key, QOROmxAny& out) const {
    if (!_doc || Kind(_tape) != kObject) return QOR_E_JSON_TYPE;
    const uint64_t end = AfterScope(_tape) - 1;
    const std::string_view name = key.Text();
    for (uint64_t field = _tape + 1; field < end; field = After(field + 1)) {
      if (Text(field) == name) {
        out.Point(_doc, field + 1);
        return S_OK;
      }
    }
    return QOR_E_JSON_NOT_FOUND;
  }
  /// Element count of an array; -1 for any other value.
  int Size() const {
    if (!_doc || Kind(_tape) != kArray) return -1;
    const uint32_t count = static_cast<uint32_t>(_doc->words[_tape] >> 32) & kSaturated;
    return count < kSaturated ? static_cast<int>(count) : CountElements(_doc, _tape);
  }
  /// Copy of the element at `pos` (from 1 to Size()); the empty value outside
  /// that range or when this is not an array.
  QOROmxAny operator[](int pos) const {
    // In order: the element after the last one given.
    if (_cursorPos != 0 && static_cast<uint64_t>(pos) == uint64_t(_cursorPos) + 1) {
      const uint64_t at = After(_cursorTape);
      if (Kind(at) != kArrayEnd) {  // the array's end word follows its last element
        _cursorTape = at;
        _cursorPos = static_cast<uint32_t>(pos);
        return QOROmxAny(_doc, at);
      }
    }
    if (!_doc || pos < 1) return QOROmxAny();
    const uint64_t at = ElementPlace(_doc, _tape, _cursorTape, _cursorPos, static_cast<uint32_t>(pos));
    if (at == 0) return QOROmxAny();
    _cursorTape = at;
    _cursorPos = static_cast<uint32_t>(pos);
    return QOROmxAny(_doc, at);
  }
  /// Text of a string; the JSON literal text of a number or a boolean (12,
  /// 1.5, true); QOR_E_JSON_TYPE for null, an array, an object or the empty
  /// value.
  HRESULT TryGetString(QORUnicodeString& out) const {
    if (_doc && Kind(_tape) == kString) {
      const std::string_view text = Text(_tape);
      if (text.size() <= QORUnicodeString::kInline) {  // cannot fail
        out.Assign(text);
        return S_OK;
      }
    }
    return ValueText(_doc, _tape, out);
  }

  bool IsEmpty() const { return _doc == nullptr; }                  ///< Whether it is the empty value.
  bool IsArray() const { return _doc && Kind(_tape) == kArray; }    ///< Whether it is an array.
  bool IsObject() const { return _doc && Kind(_tape) == kObject; }  ///< Whether it is an object.
  bool IsString() const { return _doc && Kind(_tape) == kString; }  ///< Whether it is a string.

 private:
  friend class QOROmxJson;
  friend struct QOROmxAnyAccess;
  static constexpr unsigned kArray = '[', kArrayEnd = ']', kObject = '{', kString = '"';
  static constexpr uint64_t kPayload = (uint64_t(1) << 56) - 1;
  static constexpr uint32_t kSaturated = 0xFFFFFF;  // counts from here on are not exact

  QOROmxAny(const QOROmxTape* doc, uint64_t at) : _doc(doc), _tape(at) {}
  unsigned Kind(uint64_t at) const { return static_cast<unsigned>(_doc->words[at] >> 56); }
  uint64_t AfterScope(uint64_t at) const { return static_cast<uint32_t>(_doc->words[at]); }
  uint64_t After(uint64_t at) const {
    const unsigned kind = Kind(at);
    if (kind == kString) return at + 1;  // the common element, first
    switch (kind) {
      case kArray:
      case kObject:
        return AfterScope(at);
      case 'l':  // integers and doubles take a second word
      case 'u':
      case 'd':
        return at + 2;
      default:
        return at + 1;
    }
  }
  std::string_view Text(uint64_t at) const {
    const uint8_t* p = _doc->strings + (_doc->words[at] & kPayload);
    uint32_t size;
    std::memcpy(&size, p, sizeof size);
    return std::string_view(reinterpret_cast<const char*>(p + sizeof size), size);
  }
  // Makes this value the one at `at` of `doc`; a holder of another document
  // lets it go.
  void Point(const QOROmxTape* doc, uint64_t at) {
    if (_doc != doc) {
      if (_holder) Release(_doc);
      _holder = false;
      _doc = doc;
    }
    _tape = at;
    _cursorPos = 0;
  }
  // The out-of-line reads take the value's parts rather than the value, so
  // that a value read in a loop stays in registers.
  // The place of the element at `pos` of the array at `at` (0 when there is
  // none), given the array's cursor.
  static uint64_t ElementPlace(const QOROmxTape* doc, uint64_t at, uint64_t cursorTape, uint32_t cursorPos,
                               uint32_t pos);
  static int CountElements(const QOROmxTape* doc, uint64_t at);
  static HRESULT ValueText(const QOROmxTape* doc, uint64_t at, QORUnicodeString& out);
  // Lets a held document go.
  static void Release(const QOROmxTape* doc) noexcept;

  const QOROmxTape* _doc = nullptr;
  uint64_t _tape = 0;  // where the value is in the document
  // The element an array value last gave by position (0: none) and where it
  // is, so that reading the array in order needs no index.
  mutable uint64_t _cursorTape = 0;
  mutable uint32_t _cursorPos = 0;
  bool _holder = false;  // this value holds the document
};

/// The JSON parser.
class QOR_PLATFORM_API QOROmxJson {
 public:
  QOROmxJson() = default;
  /// Parses the text into `out`: S_OK, or QOR_E_JSON_PARSE when the text is
  /// not JSON (or nests deeper than 1024 levels), E_OUTOFMEMORY when it is
  /// too large. The parser's working memory is reused across calls on a
  /// thread; each parsed document belongs to its value tree.
  HRESULT parse(const QOROmxUTF8String& text, QOROmxAny& out);
  /// Whether a thread keeps the parser's working memory for its next parse
  /// (the default). A process that parses once, such as a command-line tool,
  /// turns it off, so that the working memory goes as soon as the document is
  /// built.
  static void KeepParserMemory(bool keep);
};

namespace JSON {
struct ReaderHolder;

/// A reader over one JSON object.
class QOR_PLATFORM_API JIStream {
 public:
  JIStream();
  ~JIStream();
  JIStream(const JIStream&) = delete;
  JIStream& operator=(const JIStream&) = delete;
  /// ReadObjects places all of its readers in one block, which holds the
  /// document and goes with the last of them: a reader is two words.
  ///@{
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;
  ///@}

  /// Parses the text; true when it is a JSON object. The flag asks for a
  /// strict parse, the only mode the stand-in offers. The empty text is
  /// rejected (false).
  bool Parse(const QORUnicodeString& text, bool strict);
  /// One reader per object element of the array under `name`, in array order;
  /// none when the member is absent or not an array (non-object elements are
  /// skipped).
  std::vector<std::unique_ptr<JIStream>> ReadObjects(const char* name) const;
  /// The text of member `name` (a number or boolean as its literal text); the
  /// empty text when it is absent or not a scalar.
  QORUnicodeString ReadString(const char* name) const;

 private:
  friend struct QOROmxReaderAccess;
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  ReaderHolder* _holder = nullptr;  ///< holds the document; null: nothing parsed
  uint64_t _tape = 0;               ///< where the reader's object is
};
}  // namespace JSON
