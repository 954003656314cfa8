// A strict reader of Prometheus's text exposition format (version 0.0.4),
// for the tests of what the tool writes: it takes only what the format
// allows (metric and label names of their characters, the three escapes of
// a label value and the two of a help text, valid UTF-8, one # HELP and
// one # TYPE before a family's samples, no family twice, no sample of
// another family, no label set twice in a family, a line feed after every
// line) and says on which line it stopped otherwise.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/util/result.h"

namespace zarn::testing {

struct PromSample {
  std::vector<std::pair<std::string, std::string>> labels;  // as given, unescaped
  double value = 0;
};

struct PromFamily {
  std::string name;
  std::string help;  // unescaped
  std::string type;
  std::vector<PromSample> samples;
};

Result<std::vector<PromFamily>> ParsePrometheusText(std::string_view text);

}  // namespace zarn::testing
