// Replaces the global allocation functions of a test executable: include it
// in one source file of the executable only. Every allocation first calls
// QORTestAllocation(size), which that file defines; false makes that
// allocation fail (the throwing forms throw std::bad_alloc, the nothrow
// forms give null).
#pragma once

#include <cstdlib>
#include <new>

bool QORTestAllocation(std::size_t size) noexcept;

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Every form but the aligned ones is replaced, so that each allocation meets
// the matching release (a sanitizer's own forms would not).
namespace QORReplacedNewDetail {
inline void* Allocate(std::size_t size) noexcept {
  if (!QORTestAllocation(size)) return nullptr;
  return std::malloc(size ? size : 1);
}
inline void* AllocateOrThrow(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace QORReplacedNewDetail
void* operator new(std::size_t size) { return QORReplacedNewDetail::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return QORReplacedNewDetail::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return QORReplacedNewDetail::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return QORReplacedNewDetail::Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
