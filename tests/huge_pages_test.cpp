// Huge-page advice for large fresh blocks: which part of a block is
// advised (the VMA flag "hg" in /proc/self/smaps), what a released tail gives
// back, and parses whose buffers are just below or above the advice's size.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QOROmxJson.h"
#include "QORSystem.h"

namespace {

constexpr size_t kHuge = size_t(2) << 20;
constexpr size_t kPage = 4096;

// Whether transparent huge pages exist and are not switched off.
bool HugePagesAvailable() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  return std::getline(in, mode) && mode.find("[never]") == std::string::npos;
}

// A private anonymous region of `size` bytes starting on a huge-page
// boundary, unmapped at the end.
class Region {
 public:
  explicit Region(size_t size) : _size(size + kHuge) {
    _raw = mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (_raw == MAP_FAILED) _raw = nullptr;
  }
  ~Region() {
    if (_raw) munmap(_raw, _size);
  }
  char* At(size_t offset) const {
    const uintptr_t base = (reinterpret_cast<uintptr_t>(_raw) + kHuge - 1) & ~uintptr_t(kHuge - 1);
    return reinterpret_cast<char*>(base) + offset;
  }
  bool Ok() const { return _raw != nullptr; }

 private:
  void* _raw;
  size_t _size;
};

// Whether the mapping holding `p` carries the huge-page advice.
bool Advised(const char* p) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

bool Resident(const char* p) {
  unsigned char in = 0;
  return mincore(const_cast<char*>(p), kPage, &in) == 0 && (in & 1) != 0;
}

TEST(HugePageAdvice, AdvisesTheWholeHugePagesOfALargeBlockOnly) {
  if (!HugePagesAvailable()) GTEST_SKIP() << "no transparent huge pages here";
  struct Case {
    const char* what;
    size_t offset, size;  // of the block, from a huge-page boundary
    bool advised;
    size_t first, end;  // the advised part, when advised
  };
  const Case cases[] = {
      {"small, aligned", 0, kHuge, false, 0, 0},
      {"under the size, holding a whole huge page", 0, kQORHugePageAdviceFrom - kPage, false, 0, 0},
      {"aligned", 0, kQORHugePageAdviceFrom, true, 0, kQORHugePageAdviceFrom},
      {"unaligned at both ends", kPage, 4 * kHuge - 2 * kPage, true, kHuge, 3 * kHuge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(4 * kHuge);
    ASSERT_TRUE(region.Ok());
    EXPECT_EQ(QORAdviseHugePages(region.At(c.offset), c.size), c.advised);
    for (size_t at = 0; at < 4 * kHuge; at += kHuge) {
      const bool inside = c.advised && at >= c.first && at < c.end;
      EXPECT_EQ(Advised(region.At(at)), inside) << "huge page at " << at / kHuge;
    }
  }
  EXPECT_FALSE(QORAdviseHugePages(nullptr, kQORHugePageAdviceFrom));
}

TEST(HugePageAdvice, ReleasedTailEndsAtTheHugePageWhereTheUseEnds) {
  Region region(4 * kHuge);
  ASSERT_TRUE(region.Ok());
  char* block = region.At(kPage);
  const size_t size = 3 * kHuge, used = kHuge + 100;
  QORAdviseHugePages(block, size);
  for (size_t i = 0; i < size; i += kPage) block[i] = static_cast<char>(1 + i / kPage % 100);
  block[used - 1] = 'u';
  QORReleaseHugePageTail(block, size, used);
  // The use is intact, the rest of its huge page is given back, later huge
  // pages keep theirs.
  for (size_t i = 0; i < used - 1; i += kPage) ASSERT_EQ(block[i], static_cast<char>(1 + i / kPage % 100)) << i;
  EXPECT_EQ(block[used - 1], 'u');
  const char* released = region.At(kPage) + ((used + kPage - 1) & ~(kPage - 1));
  EXPECT_FALSE(Resident(released));
  EXPECT_FALSE(Resident(region.At(2 * kHuge - kPage)));
  EXPECT_TRUE(Resident(region.At(2 * kHuge)));
  EXPECT_EQ(*region.At(2 * kHuge), static_cast<char>(1 + (2 * kHuge - kPage) / kPage % 100));

  // A small block keeps every page.
  Region small(kHuge);
  ASSERT_TRUE(small.Ok());
  std::memset(small.At(0), 7, kHuge);
  QORReleaseHugePageTail(small.At(0), kHuge, 0);
  EXPECT_TRUE(Resident(small.At(kHuge - kPage)));
  EXPECT_EQ(*small.At(kHuge - kPage), 7);
}

// An array of `n` strings "s0", "s1", ... and of `n` numbers.
std::string Strings(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  return s + "]";
}
std::string Numbers(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
  return s + "]";
}

// Checks the first, a middle and the last element of a parsed array.
void ExpectElements(const std::string& text, size_t n, bool strings) {
  QORUnicodeString s(text);
  QOROmxAny root;
  ASSERT_EQ(QOROmxJson().parse(QOROmxUTF8String(s), root), S_OK);
  ASSERT_EQ(root.Size(), static_cast<int>(n));
  for (size_t i : {size_t(0), n / 2, n - 1}) {
    const QOROmxAny element = root[static_cast<int>(i + 1)];
    QORUnicodeString value;
    ASSERT_EQ(element.TryGetString(value), S_OK);
    EXPECT_EQ(value.View(), (strings ? "s" : "") + std::to_string(i));
  }
}

TEST(HugePageAdvice, ParsesAroundTheAdviceSizeReadBack) {
  // Texts whose tape, strings and structural index are each just below or
  // above the advice's size; fresh buffers each time, then pooled ones
  // growing, then reused by texts that fill more of the tape.
  std::vector<size_t> lengths;
  for (size_t share : {size_t(8), size_t(4), size_t(2)})
    for (size_t len : {kQORHugePageAdviceFrom / share - 4096, kQORHugePageAdviceFrom / share + 4096})
      lengths.push_back(len);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "pooled" : "fresh");
    QOROmxJson::KeepParserMemory(keep);
    for (size_t len : lengths) {
      const size_t n = len / 8;  // about 8 bytes an element in both shapes
      ExpectElements(Strings(n), n, true);
      ExpectElements(Numbers(2 * n), 2 * n, false);
    }
  }
}

}  // namespace
