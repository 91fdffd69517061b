#include "cfgnav_process.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cfgnav_commands.h"

namespace cfgnav {

void Message(const std::string& text) {
  const std::string line = "cfgnav: " + Printable(MaskUserInfo(text), 400) + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nothing else can report it.
  }
}

int Usage(const std::string& message) {
  Message(message);
  return kExitUsage;
}

int OutputFailed(int err) {
  Message(std::string("standard output: cannot be written: ") + std::strerror(err));
  return kExitOutput;
}

int WriteOut(const std::string& text) {
  Sink out(STDOUT_FILENO);
  out.Put(text);
  return out.Flush() ? 0 : OutputFailed(out.Error());
}

namespace {

// The temporary of the --output file while it is not committed.
const char* volatile gTemporaryOutput = nullptr;

void RemoveOutputAndLeave(int sig) {
  if (const char* path = gTemporaryOutput) unlink(path);
  _exit(128 + sig);
}

}  // namespace

int OpenOutput(const std::string& path, std::unique_ptr<OutputFile>& file, int& fd) {
  fd = STDOUT_FILENO;
  if (path.empty()) return -1;
  file.reset(new OutputFile(path));
  std::string error;
  if (!file->Open(error)) {
    Message("--output " + path + ": cannot be written: " + error);
    return kExitOutput;
  }
  fd = file->Fd();
  // An interrupt, a termination or a hang-up leaves no partial file behind
  // either.
  gTemporaryOutput = file->TemporaryPath();
  struct sigaction action {};
  action.sa_handler = RemoveOutputAndLeave;
  sigemptyset(&action.sa_mask);
  for (const int sig : kStopSignals) sigaction(sig, &action, nullptr);
  return -1;
}

int CloseOutput(const std::string& path, Sink& out, std::unique_ptr<OutputFile>& file, int status) {
  // The process may end without unwinding (Done): a result that is not kept
  // is removed here.
  const bool flushed = out.Flush();
  if (!flushed && !file) return OutputFailed(out.Error());
  std::string error;
  if (!flushed) {
    error = std::strerror(out.Error());
    file->Abandon();
  } else if (file) {
    file->Commit(error);
  }
  // Cleared once the temporary file is renamed or removed, so that a signal
  // before then still removes it.
  gTemporaryOutput = nullptr;
  if (!error.empty()) {
    Message("--output " + path + ": cannot be written: " + error);
    return kExitOutput;
  }
  return status;
}

void Leave(int status) {
  if (kReleaseAtExit) std::exit(status);
  std::_Exit(status);
}

int Done(int status) {
  if (!kReleaseAtExit) std::_Exit(status);
  return status;
}

}  // namespace cfgnav
