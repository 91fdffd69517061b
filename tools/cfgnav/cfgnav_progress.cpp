#include "cfgnav_progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace cfgnav {

namespace {
// Draws `text` over the status line shown so far, blanks over what a longer
// previous line left.
void Redraw(const ProgressLine::Write& write, size_t& shownWidth, const std::string& text) {
  std::string line = "\r" + text;
  if (shownWidth > text.size()) line.append(shownWidth - text.size(), ' ');
  shownWidth = std::max(shownWidth, text.size());
  write(line);
}

// Blanks the status line shown, if any; true when there was one.
bool Erase(const ProgressLine::Write& write, size_t& shownWidth) {
  if (shownWidth == 0) return false;
  write("\r" + std::string(shownWidth, ' ') + "\r");
  shownWidth = 0;
  return true;
}
}  // namespace

ProgressLine::ProgressLine(Write write, Clock clock) : _write(std::move(write)), _clock(std::move(clock)) {}

double ProgressLine::SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ProgressLine::Update(uint64_t received, uint64_t total) {
  const double now = _clock();
  // A new transfer (or a retried one) starts counting again.
  if (_start < 0 || received < _lastReceived) _start = now;
  _lastReceived = received;
  if (now - _start < kDelay) return;
  // The last bytes are shown at once, and once.
  const bool complete = total > 0 && received == total;
  if (_lastShown >= 0 && (complete ? _shownReceived == received : now - _lastShown < kInterval)) return;
  _lastShown = now;
  _shownReceived = received;
  Redraw(_write, _shownWidth, ProgressText(received, total, now - _start));
}

void ProgressLine::Finish() {
  if (!Erase(_write, _shownWidth)) return;
  _start = -1;
  _lastShown = -1;
  _lastReceived = 0;
  _shownReceived = 0;
}

CountLine::CountLine(Write write, Clock clock) : _write(std::move(write)), _clock(std::move(clock)) {}

void CountLine::Update(size_t done, size_t total, size_t failed) {
  const double now = _clock();
  if (_shownWidth > 0 && done < total && now - _lastShown < kInterval) return;
  _lastShown = now;
  Redraw(_write, _shownWidth,
         std::to_string(done) + "/" + std::to_string(total) + " done, " + std::to_string(failed) + " failed");
}

void CountLine::Clear() { Erase(_write, _shownWidth); }

std::string ByteCount(uint64_t bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressText(uint64_t received, uint64_t total, double seconds) {
  std::string text = "cfgnav: received " + ByteCount(received);
  if (total > 0) {
    char percent[16];
    std::snprintf(
        percent, sizeof percent, " (%d%%)",
        static_cast<int>(static_cast<double>(std::min(received, total)) * 100.0 / static_cast<double>(total)));
    text += " of " + ByteCount(total) + percent;
  }
  if (seconds > 0) text += ", " + ByteCount(static_cast<uint64_t>(static_cast<double>(received) / seconds)) + "/s";
  return text;
}

bool ProgressWanted(int fd, bool switchedOff) { return !switchedOff && isatty(fd) == 1; }

}  // namespace cfgnav
