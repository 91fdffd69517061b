// The progress line of a long transfer: one updating line on standard error
// while an answer arrives, shown only on a terminal and only once the
// transfer has lasted about a second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cfgnav {

class ProgressLine {
 public:
  // `write` receives the terminal text (carriage returns included); `clock`
  // gives seconds on a steady clock.
  using Write = std::function<void(std::string_view)>;
  using Clock = std::function<double()>;
  explicit ProgressLine(Write write, Clock clock = SteadySeconds);

  // The web-service layer's progress hook: bytes received so far and the
  // announced total (0 when unknown).
  void Update(uint64_t received, uint64_t total);
  // Clears the line when one is shown.
  void Finish();
  bool Shown() const { return _shownWidth > 0; }

  static double SteadySeconds();

  // Seconds of transfer before the line appears, and between two updates.
  static constexpr double kDelay = 1.0;
  static constexpr double kInterval = 0.25;

 private:
  Write _write;
  Clock _clock;
  double _start = -1;
  double _lastShown = -1;
  uint64_t _lastReceived = 0;
  uint64_t _shownReceived = 0;
  size_t _shownWidth = 0;
};

// The progress line of a batch: "123/2001 done, 4 failed", redrawn at most
// every kInterval seconds, on a terminal only.
class CountLine {
 public:
  using Write = ProgressLine::Write;
  using Clock = ProgressLine::Clock;
  explicit CountLine(Write write, Clock clock = ProgressLine::SteadySeconds);

  // `done` of `total` results taken, `failed` of them negative; the last one
  // is always shown.
  void Update(size_t done, size_t total, size_t failed);
  // Clears the line when one is shown, so that another line can be written;
  // the next Update draws it again.
  void Clear();

  static constexpr double kInterval = 0.1;

 private:
  Write _write;
  Clock _clock;
  double _lastShown = -1;
  size_t _shownWidth = 0;
};

// "12.3 MB", "512 B": decimal units, one decimal from kB on.
std::string ByteCount(uint64_t bytes);
// The line's text (without carriage return) for these figures.
std::string ProgressText(uint64_t received, uint64_t total, double seconds);
// Whether a progress line may be shown on `fd`: it is a terminal, and the
// line is not switched off.
bool ProgressWanted(int fd, bool switchedOff);

}  // namespace cfgnav
