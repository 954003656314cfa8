// The rename of a container in its /etc/hosts.
//
// Input: the old name, a NUL byte, the new name, a NUL byte, the file. The
// names are first made valid container names (the rename only ever gets
// those), the file is any bytes.
//
// Checked: a file without the old name comes back unchanged; the number of
// lines never changes; renaming back restores the file when the new name
// was not in it; and the result is, line by line, the file with exactly the
// host-name fields equal to the old name or beginning with it and a dot
// renamed, every other byte (addresses, blanks, comments) as it was.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/rules.h"
#include "common/util/hosts.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

// Keeps letters, digits and hyphens; a letter first, no hyphen last, at most
// 64 bytes.
std::string ValidName(std::string_view raw) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string name;
  for (char c : raw) {
    if (letter(c) || (c >= '0' && c <= '9') || c == '-') {
      name += c;
    }
  }
  if (name.empty() || !letter(name.front())) {
    name.insert(0, "a");
  }
  name.resize(std::min<size_t>(name.size(), 64));
  while (name.back() == '-') {
    name.pop_back();
  }
  return name;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Line by line: the part before '#' split into blank-separated fields; the
// first is the address, the others host names.
std::string Expected(std::string_view content, std::string_view old_name,
                     std::string_view new_name) {
  std::string out;
  auto lines = zarn::fuzz::Split(content, '\n', content.size() + 1);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    size_t hash = line.find('#');
    std::string_view fields = line.substr(0, hash);
    bool address = true;
    for (size_t i = 0; i < fields.size();) {
      if (IsBlank(fields[i])) {
        out += fields[i++];
        continue;
      }
      size_t end = i;
      while (end < fields.size() && !IsBlank(fields[end])) {
        ++end;
      }
      std::string_view field = fields.substr(i, end - i);
      std::string_view rest = field.substr(std::min(field.size(), old_name.size()));
      if (!address && field.starts_with(old_name) && (rest.empty() || rest.front() == '.')) {
        out += new_name;
        out += rest;
      } else {
        out += field;
      }
      address = false;
      i = end;
    }
    if (hash != std::string_view::npos) {
      out += line.substr(hash);
    }
    if (n + 1 < lines.size()) {
      out += '\n';
    }
  }
  return out;
}

size_t Lines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = zarn::fuzz::Split(zarn::fuzz::AsText(data, size), '\0', 3);
  if (parts.size() < 3) {
    return 0;
  }
  const std::string old_name = ValidName(parts[0]);
  const std::string new_name = ValidName(parts[1]);
  const std::string& content = parts[2];
  CHECK(zarn::ContainerNameVal(old_name) && zarn::ContainerNameVal(new_name),
        "the harness made an invalid name: {} {}", Show(old_name), Show(new_name));

  const std::string renamed = zarn::RenameHostInHosts(content, old_name, new_name);
  if (content.find(old_name) == std::string::npos || old_name == new_name) {
    CHECK(renamed == content, "{} -> {} changed a file without {}: {} gave {}", Show(old_name),
          Show(new_name), Show(old_name), Show(content), Show(renamed));
  }
  CHECK(Lines(renamed) == Lines(content), "line count changed: {} gave {}", Show(content),
        Show(renamed));
  if (content.find(new_name) == std::string::npos) {
    std::string back = zarn::RenameHostInHosts(renamed, new_name, old_name);
    CHECK(back == content, "renaming {} -> {} and back: {} gave {} then {}", Show(old_name),
          Show(new_name), Show(content), Show(renamed), Show(back));
  }
  std::string expected = Expected(content, old_name, new_name);
  CHECK(renamed == expected, "{} -> {}: {} gave {}, expected {}", Show(old_name), Show(new_name),
        Show(content), Show(renamed), Show(expected));
  return 0;
}
