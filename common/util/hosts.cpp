/*
 * Renames a host in hosts-file text by one pass that copies everything it does not replace.
 * RenameHostInHosts cuts the text into lines and each line at its first '#', RenameHostWords cuts
 * what precedes it into words, and RenameHost decides on a single name. All work on views of the
 * caller's text and build new strings, so the input is not changed.
 */
#include "common/util/hosts.h"

namespace zarn {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string RenameHost(std::string_view name, std::string_view old_name,
                       std::string_view new_name) {
  // The size test runs before the index, so name[old_name.size()] is read only when the name is
  // longer than old_name.
  if (old_name.empty() || !name.starts_with(old_name) ||
      (name.size() != old_name.size() && name[old_name.size()] != '.')) {
    return std::string(name);
  }
  std::string renamed(new_name);
  renamed += name.substr(old_name.size());
  return renamed;
}

std::string RenameHostWords(std::string_view text, size_t first_host, std::string_view old_name,
                            std::string_view new_name) {
  std::string result;
  size_t word = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsBlank(text[pos])) {
      result += text[pos++];
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !IsBlank(text[end])) {
      ++end;
    }
    std::string_view name = text.substr(pos, end - pos);
    result += word++ >= first_host ? RenameHost(name, old_name, new_name) : std::string(name);
    pos = end;
  }
  return result;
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
    // Without a '#' this is npos, and substr(0, npos) then takes the whole line.
    size_t comment = line.find('#');
    // The first field is the address; the rest are host names.
    result += RenameHostWords(line.substr(0, comment), 1, old_name, new_name);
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
