// The cookies of the HTTP transport. libcurl's cookie engine decides what a
// request carries (a host-only cookie goes to its exact host, a domain
// cookie where its domain matches) and reads what an answer sets; it works
// on the calling thread's share. A transport's store holds its cookies for
// every thread: a thread's share is brought up to date from the store when
// the store's generation moved, and what an answer set or removed there is
// taken back into the store. A transport no server ever set a cookie for
// costs a comparison per transfer.
//
// The store is the transport's, not the process's: the cookie file and the
// jar are settings of a transport, and a transport made for other settings
// (another server, another credential) starts without the session of the
// one before it.
#include "QORWebCookies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "QORSystem.h"
#include "QORWebInternal.h"

namespace {
// Largest cookie file read.
constexpr size_t kMaxCookieFile = size_t(1) << 20;
// Most cookies a store keeps.
constexpr size_t kMaxCookies = 1000;
const char kFileSetting[] = "QOR_WS_COOKIE_FILE";
const char kJarSetting[] = "QOR_WS_COOKIE_JAR";
const char kHttpOnly[] = "#HttpOnly_";
}  // namespace

class qorweb::CookieStore {
 public:
  CookieStore() : id(NextId()) {}
  const uint64_t id;
  // Moves (under `mutex`) whenever `lines` changes; read without it to see
  // whether a thread's share is current.
  std::atomic<uint64_t> generation{0};
  std::mutex mutex;
  std::map<std::string, std::string> lines;  // by identity; under `mutex`
  std::string jar;
  std::mutex jarMutex;   // one writer of the jar at a time
  uint64_t written = 0;  // the generation the jar holds; under `jarMutex`

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next++;
  }
};

namespace {
using qorweb::CookieStore;

// The fields of a cookie line as libcurl lists them (the Netscape format):
// domain, tail match, path, secure, expiry, name, value; tab-separated.
std::string_view Field(std::string_view line, int index) {
  for (int i = 0; i < index; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::string_view();
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

std::string_view Domain(std::string_view line) {
  std::string_view domain = Field(line, 0);
  if (domain.substr(0, sizeof kHttpOnly - 1) == kHttpOnly) domain.remove_prefix(sizeof kHttpOnly - 1);
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  return domain;
}

// What libcurl tells cookies apart by: the domain (in any case), the path
// and the name.
std::string Identity(std::string_view line) {
  std::string key(Domain(line));
  std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  key += '\t';
  key += Field(line, 2);
  key += '\t';
  key += Field(line, 5);
  return key;
}

// Whether the cookie's expiry (0 for the session) has passed.
bool Expired(std::string_view line, time_t now) {
  const std::string expiry(Field(line, 4));
  const long long at = std::strtoll(expiry.c_str(), nullptr, 10);
  return at > 0 && at <= now;
}

// The cookies of `curl`'s engine by identity.
bool ListOf(CURL* curl, std::map<std::string, std::string>& out) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return false;
  for (const curl_slist* item = list; item; item = item->next) out[Identity(item->data)] = item->data;
  curl_slist_free_all(list);
  return true;
}

// The cookie file's text, read without blocking on a FIFO or a device.
std::string ReadCookieFile(const std::string& path, std::string& text) {
  const std::string problem = qorweb::ReadRegularFile(path, kMaxCookieFile, text);
  return problem.empty() ? problem : std::string(kFileSetting) + " " + problem;
}

// Whether a cookie line holds a control character other than its field
// separators: libcurl would send it as it stands inside the Cookie header.
bool HoldsControl(std::string_view line) {
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return true;
  }
  return false;
}

// The file's cookies as libcurl takes them: only lines of the Netscape
// format with a domain (a header line carries none, and libcurl would send
// a cookie without a domain to every host); comments, blank lines, lines
// with a control character and expired cookies are left out.
bool LoadLines(const std::string& text, std::map<std::string, std::string>& out) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line.front() == '#' && line.compare(0, sizeof kHttpOnly - 1, kHttpOnly) != 0)) continue;
    if (line.find('\t') == std::string::npos || Domain(line).empty() || HoldsControl(line)) continue;
    curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
  }
  std::map<std::string, std::string> loaded;
  const bool ok = ListOf(curl, loaded);
  curl_easy_cleanup(curl);
  const time_t now = time(nullptr);
  for (auto& kv : loaded) {
    if (out.size() < kMaxCookies && !Expired(kv.second, now)) out.insert(std::move(kv));
  }
  return ok;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the jar by the store's cookies: a private temporary file in its
// directory, renamed over it, so that a reader sees the old jar or the new
// one whole. False when it could not be written.
bool WriteJar(CookieStore& store) {
  std::lock_guard<std::mutex> writing(store.jarMutex);
  std::string text = "# Netscape HTTP Cookie File\n";
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    generation = store.generation.load();
    if (generation == store.written) return true;
    const time_t now = time(nullptr);
    for (const auto& kv : store.lines) {
      if (!Expired(kv.second, now)) text += kv.second + "\n";
    }
  }
  std::string temporary = store.jar + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), store.jar.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  store.written = generation;
  return true;
}

// An existing jar that others may read is made private before it is used:
// it may hold an earlier session.
bool TightenJar(const std::string& jar) {
  struct stat st {};
  if (lstat(jar.c_str(), &st) != 0) return errno == ENOENT;
  return (st.st_mode & 077) == 0 || chmod(jar.c_str(), 0600) == 0;
}
}  // namespace

std::string qorweb::CookieSettingsProblem(const QORWebSettings& s) {
  struct stat st {};
  if (!s.cookieFile.empty()) {
    const std::string name = kFileSetting;
    if (stat(s.cookieFile.c_str(), &st) != 0) return name + " cannot be read";
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    if (static_cast<unsigned long long>(st.st_size) > kMaxCookieFile) return name + " is larger than 1048576 bytes";
  }
  if (!s.cookieJar.empty()) {
    const std::string name = kJarSetting;
    // A link is refused too: the jar is replaced, not written through.
    if (lstat(s.cookieJar.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return name + " is not a regular file";
    const std::string directory = DirectoryOf(s.cookieJar);
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(directory.c_str(), W_OK | X_OK) != 0) {
      return name + " cannot be written (its directory is missing or not writable)";
    }
  }
  return std::string();
}

std::shared_ptr<CookieStore> qorweb::MakeCookieStore(const QORWebSettings& settings, std::string& problem) {
  problem.clear();
  auto store = std::make_shared<CookieStore>();
  store->jar = settings.cookieJar;
  if (!settings.cookieFile.empty()) {
    std::string text;
    problem = ReadCookieFile(settings.cookieFile, text);
    if (problem.empty() && !LoadLines(text, store->lines)) problem = std::string(kFileSetting) + " cannot be read";
    if (!problem.empty()) return nullptr;
    if (!store->lines.empty()) store->generation = 1;
  }
  if (!store->jar.empty()) {
    if (!TightenJar(store->jar)) problem = std::string(kJarSetting) + " cannot be made private (mode 0600)";
    // The jar holds what the transport starts with from the first moment.
    if (problem.empty() && !WriteJar(*store)) problem = std::string(kJarSetting) + " cannot be written";
    if (!problem.empty()) return nullptr;
  }
  return store;
}

void qorweb::CookiesBeforeTransfer(CookieStore& store, CURL* curl, ThreadCookies& thread) {
  // Reads no file: an empty name only turns the engine on for the handle.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  const uint64_t generation = store.generation.load(std::memory_order_acquire);
  if (thread.store == store.id && thread.generation == generation) return;
  if (generation == 0 && thread.lines.empty()) {
    thread.store = store.id;
    thread.generation = 0;
    return;
  }
  std::map<std::string, std::string> lines;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    lines = store.lines;
    thread.generation = store.generation.load(std::memory_order_relaxed);
  }
  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  for (const auto& kv : lines) curl_easy_setopt(curl, CURLOPT_COOKIELIST, kv.second.c_str());
  thread.store = store.id;
  thread.lines = std::move(lines);
}

void qorweb::CookiesAfterTransfer(CookieStore& store, CURL* curl, ThreadCookies& thread) {
  std::map<std::string, std::string> after;
  if (!ListOf(curl, after)) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    // Only what this transfer changed in the share goes to the store: the
    // rest may be older than what another thread put there since.
    for (const auto& kv : after) {
      const auto before = thread.lines.find(kv.first);
      if (before != thread.lines.end() && before->second == kv.second) continue;
      auto kept = store.lines.find(kv.first);
      if (kept == store.lines.end()) {
        // Servers that set cookie after cookie do not grow the store past
        // its bound: cookies beyond it stay with the thread's share.
        if (store.lines.size() >= kMaxCookies) continue;
        kept = store.lines.emplace(kv.first, std::string()).first;
      }
      changed = changed || kept->second != kv.second;
      kept->second = kv.second;
    }
    for (const auto& kv : thread.lines) {
      if (after.count(kv.first) == 0) changed = store.lines.erase(kv.first) > 0 || changed;
    }
    if (changed) {
      const uint64_t generation = store.generation.load(std::memory_order_relaxed) + 1;
      // The share now matches the store unless another thread changed it
      // since this one was brought up to date.
      if (thread.store == store.id && thread.generation + 1 == generation) thread.generation = generation;
      store.generation.store(generation, std::memory_order_release);
    }
  }
  thread.lines = std::move(after);
  if (changed && !store.jar.empty() && !WriteJar(store)) {
    QORPlatformLog::Write("QORCfgWebServices", std::string(kJarSetting) + " cannot be written");
  }
}
