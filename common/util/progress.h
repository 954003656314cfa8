// A progress line for work that takes long: at most one line an interval (a
// second unless told), the first an interval after the start, so that quick
// work prints nothing; and none at all where nobody watches (the caller
// says whether its output is a terminal, so that files and pipes get exactly
// the text they got before). When the work ends after a line was shown, its
// last state is shown too: the last line a watcher sees is the finished one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarn {

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to `print` (without a newline) only when `terminal`; `now`
  // tells the time, starting the first interval.
  ProgressLine(bool terminal, Sink print, Clock now,
               std::chrono::milliseconds interval = std::chrono::seconds(1));

  // The work moved on: `text()` is asked for, and printed, only when an
  // interval has passed since the start or the last line.
  template <class Text>
  void Update(Text&& text) {
    if (Due()) {
      Show(text());
    }
  }
  // The work is done: `text()` is printed when a line was shown before and
  // it was another.
  template <class Text>
  void Finish(Text&& text) {
    if (shown_) {
      Show(text(), /*unless_same=*/true);
    }
  }

 private:
  bool Due();
  void Show(std::string line, bool unless_same = false);

  bool terminal_;
  Sink print_;
  Clock now_;
  std::chrono::milliseconds interval_;
  std::chrono::system_clock::time_point last_;
  bool shown_ = false;
  std::string last_line_;
};

// "120 MiB of 800 MiB": `done` and `total` bytes in whole MiB.
std::string MebibytesOf(uint64_t done, uint64_t total);

}  // namespace zarn
