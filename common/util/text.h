// White space as Unicode defines it, for text that comes from outside (LXD's
// output, CSV fields): UTF-8, and a byte that is not part of a valid UTF-8
// sequence is never white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The length of the white-space character that begins `text`, 0 if none.
size_t SpaceAt(std::string_view text);

// `text` without white space at either end.
std::string_view TrimSpace(std::string_view text);

// The last line of `text` with white space at either end left out ("" for
// a text of white space only).
std::string_view LastLine(std::string_view text);

// The words of `text`, separated by runs of white space.
std::vector<std::string> Fields(std::string_view text);

// `text` safe to show on one line of a table: control characters (and
// DEL) as C-style escapes ("\n", "\t", "\x1b"), a backslash doubled, so
// that text from outside can neither end a line nor look like an escape.
std::string EscapeControl(std::string_view text);

}  // namespace zarn
