// Column tables for a terminal: a line of headings, then one line per row;
// each column as wide as its widest cell or heading, counted in bytes, with
// two spaces before the next column. The last column is not padded, so a
// line ends with its last cell (or with the padding before an empty one).
// Cells are written as they are: a caller that shows outside text escapes
// it first (common/util/text.h EscapeControl).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// One line of a table: its cells, left to right. A row with fewer cells
// than there are headings has empty ones after them; cells beyond the
// headings are not shown.
using TableRow = std::vector<std::string>;

// The table, each line ended by a newline; without rows, the heading line
// alone.
std::string RenderTable(std::span<const std::string_view> headings, std::span<const TableRow> rows);

}  // namespace zarn
