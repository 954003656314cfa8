// A few threads sharing a list of independent pieces of work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace zarn {

// Runs `work(i)` for every i in [0, count), at most `width` at a time, and
// returns once all have run. One piece or none runs on the caller's thread.
template <class Work>
void InParallel(size_t count, size_t width, Work work) {
  if (count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      work(i);
    }
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < std::min(width, count); ++i) {
    workers.emplace_back([&] {
      for (size_t index; (index = next.fetch_add(1)) < count;) {
        work(index);
      }
    });
  }
}

}  // namespace zarn
