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

#include "QOROmxTape.h"
#include "QORSystem.h"
#include "QORUnicodeString.h"

/// A member name. It refers to the name's characters, which must outlive it
/// (a literal, or a text that lives while the key is used).
/// The writer checks a name the first time it is put and remembers the
/// outcome in the key, so that a key put for many members is scanned once.
class QOR_PLATFORM_API QOROmxKeyString {
 public:
  /// The key of the characters of \a name (null: the empty name).
  /// \param name the name, NUL-terminated; referred to, not copied.
  explicit QOROmxKeyString(const char* name) : _text(name ? name : "", name ? std::strlen(name) : 0) {}
  /// Copies the key with what its check found.
  /// \param o the key to copy; both then refer to the same characters.
  QOROmxKeyString(const QOROmxKeyString& o) : _text(o._text), _checked(o._checked.load(std::memory_order_relaxed)) {}
  /// Copies the key with what its check found.
  /// \param o the key to copy; both then refer to the same characters.
  /// \return this key.
  QOROmxKeyString& operator=(const QOROmxKeyString& o) {
    _text = o._text;
    _checked.store(o._checked.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  /// The name's characters.
  /// \return the characters given, without their NUL.
  std::string_view Text() const { return _text; }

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
  /// \param value the element's text, escaped as JSON needs.
  /// \return S_OK, or E_INVALIDARG for a text that is not UTF-8 (which
  ///         Status() then reports).
  HRESULT PutString(const QORUnicodeString& value);
  /// Appends the object as it is now.
  /// \param value the object to copy in as the next element.
  /// \return S_OK, or the failure \a value's Status() reports (nothing is
  ///         added, and this array's Status() reports it too).
  HRESULT PutObject(const QOROmxJsonObject& value);
  /// The number of elements.
  /// \return the elements put so far.
  int Size() const { return _count; }
  /// Makes room for `bytes` of element text, so that an array whose size the
  /// caller can foresee is not copied as it grows. E_OUTOFMEMORY, the array
  /// unchanged, when the room cannot be had.
  /// \param bytes the element text to make room for, in all.
  /// \return S_OK, or E_OUTOFMEMORY.
  HRESULT Reserve(size_t bytes);
  /// Bytes of element text put so far.
  /// \return the size of the elements' text, commas included, brackets not.
  size_t TextSize() const { return _items ? _items->size() : 0; }
  /// S_OK, or the failure of a put that was refused: an array that refused a
  /// value is not a faithful copy of what was put, and neither is anything
  /// built from it.
  /// \return S_OK, or the first failure of a refused put.
  HRESULT Status() const { return _status; }
  /// The array as JSON text.
  /// \return the elements in the order they were put, in brackets.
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
  /// \param key the member's name.
  /// \param value the member's text, escaped as JSON needs.
  /// \return S_OK, or E_INVALIDARG for a key or text that is not UTF-8.
  HRESULT PutString(const QOROmxKeyString& key, const QORUnicodeString& value);
  /// Adds the member \a key with the JSON boolean \a value.
  /// \param key the member's name.
  /// \param value written as true or false.
  /// \return S_OK, or E_INVALIDARG for a key that is not UTF-8.
  HRESULT PutBoolean(const QOROmxKeyString& key, bool value);
  /// Adds the array as it is now.
  /// \param key the member's name.
  /// \param value the array, the member's value; a large one is shared with
  ///        the object rather than copied, and copied by the array if it
  ///        changes later.
  /// \return S_OK; the failure \a value's Status() reports; or E_INVALIDARG
  ///         for a key that is not UTF-8. Nothing is added on failure.
  HRESULT PutJsonArray(const QOROmxKeyString& key, const QOROmxJsonArray& value);
  /// The object as JSON text, members in the order they were put.
  /// \return the members in braces.
  QORUnicodeString ToString() const;
  /// The same text, the object left empty: a large array put into it that
  /// nothing else holds any more lends the text its memory instead of being
  /// copied into a new one.
  /// \return the text ToString() would give.
  QORUnicodeString TakeString();
  /// S_OK, or the failure of a put that was refused (here or in an array or
  /// object put into this one).
  /// \return S_OK, or the first failure of a refused put.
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
  /// The form of \a text.
  /// \param text the string; referred to, not copied.
  explicit QOROmxUTF8String(const QORUnicodeString& text) : _text(&text) {}
  /// The text's bytes.
  /// \return the string's bytes, as they are now.
  std::string_view Text() const { return _text->View(); }
  /// Bytes past the text's end that belong to its room and may be read.
  /// \return the string's capacity less its size.
  size_t Spare() const { return _text->Capacity() - _text->Size(); }

 private:
  const QORUnicodeString* _text;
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
  /// Copies the value; a copy of a holder holds the document too.
  QOROmxAny(const QOROmxAny&);
  /// Copies the value in place of this one; a copy of a holder holds the
  /// document too.
  /// \return this value.
  QOROmxAny& operator=(const QOROmxAny&);
  /// Moves the value, the source left empty; a holder passes its hold on.
  QOROmxAny(QOROmxAny&&) noexcept;
  /// Moves the value in place of this one, the source left empty; a holder
  /// passes its hold on.
  /// \return this value.
  QOROmxAny& operator=(QOROmxAny&&) noexcept;
  ~QOROmxAny() {
    if (_holder) Release(_doc);
  }

  /// S_OK and the member when this is an object holding `key`;
  /// QOR_E_JSON_NOT_FOUND when the object lacks it, QOR_E_JSON_TYPE when this
  /// is not an object. `out` may be this very value; an `out` that holds this
  /// value's document keeps holding it.
  /// \param key the member's name.
  /// \param out set to the member; unchanged on failure.
  /// \return S_OK, QOR_E_JSON_NOT_FOUND or QOR_E_JSON_TYPE.
  HRESULT MapGetValue(const QOROmxKeyString& key, QOROmxAny& out) const {
    if (!_doc || _doc->Kind(_tape) != QOROmxTape::kObject) return QOR_E_JSON_TYPE;
    const uint64_t member = _doc->Member(_tape, key.Text());
    if (member == 0) return QOR_E_JSON_NOT_FOUND;
    out.Point(_doc, member);
    return S_OK;
  }
  /// Element count of an array; -1 for any other value.
  /// \return the number of elements, or -1 when this is not an array.
  int Size() const {
    if (!_doc || _doc->Kind(_tape) != QOROmxTape::kArray) return -1;
    const uint32_t count = _doc->Count(_tape);
    return count < QOROmxTape::kSaturated ? static_cast<int>(count) : CountElements(_doc, _tape);
  }
  /// Copy of the element at `pos` (from 1 to Size()); the empty value outside
  /// that range or when this is not an array.
  /// \param pos the element's position, 1 for the first. Reading an array in
  ///        order (pos one past the last given) steps from that element.
  /// \return the element, valid while a holder of the document lives.
  QOROmxAny operator[](int pos) const {
    // In order: the element after the last one given.
    if (_cursorPos != 0 && static_cast<uint64_t>(pos) == uint64_t(_cursorPos) + 1) {
      const uint64_t at = _doc->After(_cursorTape);
      if (_doc->Kind(at) != QOROmxTape::kArrayEnd) {  // the array's end word follows its last element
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
  /// \param out set to the text; unchanged on failure.
  /// \return S_OK; QOR_E_JSON_TYPE for a value without a text; E_OUTOFMEMORY
  ///         when the text cannot be copied.
  HRESULT TryGetString(QORUnicodeString& out) const {
    if (_doc && _doc->Kind(_tape) == QOROmxTape::kString) {
      const std::string_view text = _doc->Text(_tape);
      if (text.size() <= QORUnicodeString::kInline) {  // cannot fail
        out.Assign(text);
        return S_OK;
      }
    }
    return ValueText(_doc, _tape, out);
  }

  /// Whether it is the empty value.
  /// \return true for the empty value (a value never filled, or what
  ///         operator[] gives outside an array's range).
  bool IsEmpty() const { return _doc == nullptr; }
  /// Whether it is an array.
  /// \return true for an array; false for any other value and the empty one.
  bool IsArray() const { return _doc && _doc->Kind(_tape) == QOROmxTape::kArray; }
  /// Whether it is an object.
  /// \return true for an object; false for any other value and the empty one.
  bool IsObject() const { return _doc && _doc->Kind(_tape) == QOROmxTape::kObject; }
  /// Whether it is a string.
  /// \return true for a string; false for any other value and the empty one.
  bool IsString() const { return _doc && _doc->Kind(_tape) == QOROmxTape::kString; }

 private:
  friend class QOROmxJson;
  friend struct QOROmxAnyAccess;

  QOROmxAny(const QOROmxTape* doc, uint64_t at) : _doc(doc), _tape(at) {}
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
  /// \param text the UTF-8 text; its string's spare room past the end spares
  ///        a copy when there is enough of it.
  /// \param out set to the document's root, a holder of the document;
  ///        unchanged on failure.
  /// \return S_OK, QOR_E_JSON_PARSE, E_OUTOFMEMORY, or E_FAIL when the parser
  ///         cannot run on this processor.
  HRESULT parse(const QOROmxUTF8String& text, QOROmxAny& out);
  /// Whether a thread keeps the parser's working memory for its next parse
  /// (the default). A process that parses once, such as a command-line tool,
  /// turns it off, so that the working memory goes as soon as the document is
  /// built.
  /// \param keep true keeps the memory (for every thread's later parses);
  ///        false also lets the calling thread's memory go now.
  static void KeepParserMemory(bool keep);
};

namespace JSON {
struct ReaderHolder;
class JIStreams;

/// A reader over one JSON object. A reader that Parse filled, and every
/// copy of a reader, holds the document on its own; the readers of a batch
/// that ReadObjects gives are held by their batch.
class QOR_PLATFORM_API JIStream {
 public:
  JIStream();
  ~JIStream();
  /// Copies the reader: the copy holds the document itself, so that it stays
  /// valid after the reader it was copied from (and that reader's batch) has
  /// gone.
  /// \param o the reader to copy.
  JIStream(const JIStream& o);
  /// Makes this reader a copy of \a o, letting go of what it read before;
  /// the copy holds the document itself.
  /// \param o the reader to copy; may be this reader.
  /// \return this reader.
  JIStream& operator=(const JIStream& o);

  /// Parses the text; true when it is a JSON object. The flag asks for a
  /// strict parse, the only mode the stand-in offers. The empty text is
  /// rejected (false).
  /// \param text the JSON text; a document parsed before is let go.
  /// \param strict asks for a strict parse; the only mode, so ignored.
  /// \return true when the text parsed and is an object; false otherwise
  ///         (also when memory runs out), the reader then empty.
  bool Parse(const QORUnicodeString& text, bool strict);
  /// One reader per object element of the array under `name`, in array order;
  /// none when the member is absent or not an array (non-object elements are
  /// skipped).
  /// \param name the member's name, NUL-terminated.
  /// \return the readers, in one batch that holds the document once for all
  ///         of them; each is valid while the batch lives, and a copy of one
  ///         for as long as the copy lives.
  JIStreams ReadObjects(const char* name) const;
  /// The text of member `name` (a number or boolean as its literal text); the
  /// empty text when it is absent or not a scalar.
  /// \param name the member's name, NUL-terminated.
  /// \return the member's text, or the empty text.
  QORUnicodeString ReadString(const char* name) const;

 private:
  friend struct QOROmxReaderAccess;
  ReaderHolder* _holder = nullptr;  ///< holds the document; null: nothing parsed
  uint64_t _tape = 0;               ///< where the reader's object is
};

/// The readers ReadObjects gives, in array order: one allocation that holds
/// the document once for all of them, so that making and letting go of a
/// batch costs one count of the document whatever its size. Move-only; a
/// reader that must outlive its batch is copied out of it.
class QOR_PLATFORM_API JIStreams {
 public:
  JIStreams() = default;
  ~JIStreams();
  /// Takes the readers of \a o, which is left empty.
  /// \param o the batch to move from.
  JIStreams(JIStreams&& o) noexcept : _holder(o._holder), _size(o._size) {
    o._holder = nullptr;
    o._size = 0;
  }
  /// Lets go of this batch's readers and takes those of \a o, which is left
  /// empty.
  /// \param o the batch to move from.
  /// \return this batch.
  JIStreams& operator=(JIStreams&& o) noexcept;
  JIStreams(const JIStreams&) = delete;
  JIStreams& operator=(const JIStreams&) = delete;

  /// The number of readers.
  /// \return the readers in the batch.
  std::size_t size() const { return _size; }
  /// Whether the batch has no reader.
  /// \return true when size() is 0.
  bool empty() const { return _size == 0; }
  /// The reader at \a i, from 0; valid while the batch lives.
  /// \param i the reader's position in array order, below size().
  /// \return the reader.
  const JIStream& operator[](std::size_t i) const { return begin()[i]; }
  /// The readers in array order.
  /// \return the first reader (begin) or the place past the last (end).
  ///@{
  const JIStream* begin() const;
  const JIStream* end() const { return begin() + _size; }
  ///@}

 private:
  friend class JIStream;
  ReaderHolder* _holder = nullptr;  ///< the block: its holder, then the readers
  std::size_t _size = 0;
};
}  // namespace JSON
