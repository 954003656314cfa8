/*
 * Limits progress output by time: each printed line restarts the interval, and only a line already
 * printed lets the final state through.
 */
#include "common/util/progress.h"

#include <fmt/format.h>

namespace zarn {

ProgressLine::ProgressLine(bool terminal, Sink print, Clock now, std::chrono::milliseconds interval)
    : terminal_(terminal), print_(std::move(print)), now_(std::move(now)), interval_(interval) {
  if (terminal_) {
    last_ = now_();
  }
}

bool ProgressLine::Due() {
  if (!terminal_) {
    return false;
  }
  const auto now = now_();
  if (now < last_) {
    last_ = now;  // the clock was set back: an interval from here
    return false;
  }
  return now - last_ >= interval_;
}

void ProgressLine::Show(std::string line, bool unless_same) {
  if (unless_same && line == last_line_) {
    return;
  }
  print_(line);
  shown_ = true;
  // Read after the sink returns, so the time `print_` itself takes does not count towards the next
  // interval.
  last_ = now_();
  last_line_ = std::move(line);
}

std::string MebibytesOf(uint64_t done, uint64_t total) {
  return fmt::format("{} MiB of {} MiB", done >> 20, total >> 20);
}

}  // namespace zarn
