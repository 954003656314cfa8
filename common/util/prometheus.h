// Prometheus's text exposition format (version 0.0.4), as the node
// exporter's textfile collector reads it: each metric family's "# HELP" and
// "# TYPE" lines, then its samples, one a line. Help texts and label values
// are escaped as the format asks, so that no text ends a line or a label
// value early, whatever it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::prometheus {

struct Label {
  std::string_view name;  // [a-zA-Z_][a-zA-Z0-9_]*, never from outside
  std::string_view value;
};

class Exposition {
 public:
  // Starts a family; `type` is "gauge" or "counter", `name` a metric name
  // ([a-zA-Z_:][a-zA-Z0-9_:]*), never from outside.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the family last started, its labels in the order given.
  void Sample(const std::vector<Label>& labels, int64_t value);
  void Sample(int64_t value) { Sample({}, value); }
  // Everything so far; every line ends with a line feed.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string family_;
};

// A label value as it stands between the quotes: a backslash, a double
// quote and a line feed escaped (\\, \", \n); any other control character,
// and a byte that is no part of valid UTF-8 (which the format requires), as
// \\xHH (an escaped backslash and the byte in hexadecimal), which keeps it
// visible and on the line.
std::string EscapeLabelValue(std::string_view value);

// A help text as it stands after the metric name: a backslash and a line
// feed escaped; any other control character as for a label value.
std::string EscapeHelp(std::string_view help);

}  // namespace zarn::prometheus
