// cfgnav: the configuration services from the shell, one command per
// operation, with an embedded demo server. This file starts the process:
// its descriptors, signals and heap, then the run of its command line
// (cfgnav_execute), the table of commands being in cfgnav_table.
//
// Exit status: 0 when the result code is not negative, 1 when it is (or the
// operation stopped with an exception), 2 for a usage error, invalid input or
// a setting that cannot work, 3 when the demo server cannot start, 4 when the
// output cannot be written, 128 + the signal on SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cfgnav_execute.h"
#include "cfgnav_process.h"
#include "cfgnav_table.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CFGNAV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CFGNAV_SANITIZED 1
#endif

// The command named on the command line, read before the arguments are
// parsed: the first word that names one of the table, or "". A value of an
// option that names a command misleads it; it only chooses how memory is
// taken.
const char* CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (const cfgnav::CommandEntry* entry = cfgnav::FindCommand(argv[i])) return entry->name;
  }
  return "";
}

#ifndef CFGNAV_SANITIZED
// Whether transparent huge pages are given to memory that asks for them.
bool HugePagesOnRequest() {
  char text[128] = {};
  const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && (std::strstr(text, "[madvise]") != nullptr || std::strstr(text, "[always]") != nullptr);
}

// Whether the command line asks for a call whose answer can be large (the
// information of many entities), where huge pages repay a second start of
// the process (a few milliseconds, which a small call would only lose). The
// members of a configuration are left out: their answers are smaller, and
// the memory huge pages round up to would bring the largest of them close to
// the tool's memory bound. A word taken for a command that is not one costs
// that time, never a change of behaviour.
bool LargeAnswerLikely(int argc, char** argv) {
  constexpr int kManyIds = 64;
  if (std::strcmp(CommandWord(argc, argv), "info") != 0) return false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strncmp(argv[i], "--ids-from", 10) == 0) return true;
  }
  return argc > kManyIds;
}

// Most of a large call's time goes to the kernel clearing fresh 4 KiB pages
// for the answer, the parsed document and the records. The C library puts
// its heap on huge pages only when told so by the environment at start, so
// a call with a large answer starts the tool again once with that setting.
// It does not when the user set the variable (their setting stands), in a
// privileged process (where the variable is not passed on, which would start
// it again and again), or under a sanitizer, whose allocator ignores it.
// When the new start fails the tool runs on as it is.
//
// It runs before the libraries' initialisers, which the new start would
// repeat, and so touches neither the heap nor the C library's environment.
void UseHugePageHeap(int argc, char** argv, char** envp) {
  static char setting[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  constexpr size_t kMaxVariables = 1024;
  if (argc < 1 || argv == nullptr || envp == nullptr) return;
  size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    if (std::strncmp(envp[count], setting, 15) == 0 || count == kMaxVariables) return;
  }
  if (!LargeAnswerLikely(argc, argv) || getauxval(AT_SECURE) != 0 || !HugePagesOnRequest()) return;
  char* env[kMaxVariables + 2];
  std::memcpy(env, envp, count * sizeof(char*));
  env[count] = setting;
  env[count + 1] = nullptr;
  // By its own path, so that the process keeps its name.
  static char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  execve(self, argv, env);
}

// Called by the dynamic loader, with the arguments and the environment,
// before any library is initialised.
__attribute__((section(".preinit_array"), used)) void (*const kUseHugePageHeap)(int, char**, char**) = UseHugePageHeap;
#endif

// Where large blocks come from. By default (the information of many
// entities: answers of tens of megabytes) each block from 4 MiB up is mapped
// on its own, so that it goes back to the system when freed instead of
// staying in the heap beside the next one, which would raise the peak. The
// members of a configuration take blocks of a few megabytes one after the
// other: from the heap, which keeps what they free, each reuses the pages of
// the one before instead of having fresh ones cleared, at a small cost in
// peak memory.
void TuneHeap(int argc, char** argv) {
  if (std::strcmp(CommandWord(argc, argv), "members") == 0 && mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return;
  }
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

// Descriptors 0, 1 and 2 that are closed at start are opened on /dev/null,
// so that no file the tool opens takes one of their numbers (an output file
// on descriptor 2 would receive the error lines). They are opened read-only:
// a write to standard output or error still fails as on a closed descriptor.
void OccupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OccupyStandardDescriptors();
  // A reader that goes away (a closed pipe, a client of the demo server) is
  // a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  TuneHeap(argc, argv);
  int status;
  try {
    status = cfgnav::Run(argc, argv);
  } catch (const std::exception& e) {
    cfgnav::Message(std::string("stopped with an exception: ") + e.what());
    status = cfgnav::kExitFailed;
  } catch (...) {
    cfgnav::Message("stopped with an unknown exception");
    status = cfgnav::kExitFailed;
  }
  std::fflush(stdout);
  cfgnav::Leave(status);
}
