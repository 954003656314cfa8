#include "common/util/hosts.h"

namespace zarn {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string RenameHost(std::string_view name, std::string_view old_name,
                       std::string_view new_name) {
  if (old_name.empty() || !name.starts_with(old_name) ||
      (name.size() != old_name.size() && name[old_name.size()] != '.')) {
    return std::string(name);
  }
  std::string renamed(new_name);
  renamed += name.substr(old_name.size());
  return renamed;
}

std::string RenameHostInHosts(std::string_view content, std::string_view old_name,
                              std::string_view new_name) {
  std::string result;
  result.reserve(content.size());
  size_t i = 0;
  while (i < content.size()) {
    size_t line_end = content.find('\n', i);
    if (line_end == std::string_view::npos) {
      line_end = content.size();
    }
    std::string_view line = content.substr(i, line_end - i);
    size_t comment = line.find('#');
    std::string_view fields = line.substr(0, comment);
    size_t pos = 0;
    int field_number = 0;
    while (pos < fields.size()) {
      if (IsBlank(fields[pos])) {
        result += fields[pos++];
        continue;
      }
      size_t end = pos;
      while (end < fields.size() && !IsBlank(fields[end])) {
        ++end;
      }
      std::string_view field = fields.substr(pos, end - pos);
      // The first field is the address; the rest are host names.
      bool host_field = field_number++ > 0;
      result += host_field ? RenameHost(field, old_name, new_name) : std::string(field);
      pos = end;
    }
    if (comment != std::string_view::npos) {
      result += line.substr(comment);
    }
    if (line_end < content.size()) {
      result += '\n';
    }
    i = line_end + 1;
  }
  return result;
}

}  // namespace zarn
