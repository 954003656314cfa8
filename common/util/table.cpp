/*
 * Goes over the cells twice: first to find each column's width, then to write the lines padded to
 * it.
 */
#include "common/util/table.h"

#include <algorithm>

namespace zarn {

std::string RenderTable(std::span<const std::string_view> headings,
                        std::span<const TableRow> rows) {
  const size_t columns = headings.size();
  auto cell = [&](const TableRow& row, size_t i) -> std::string_view {
    return i < row.size() ? std::string_view(row[i]) : std::string_view();
  };
  std::vector<size_t> width(columns);
  for (size_t i = 0; i < columns; ++i) {
    width[i] = headings[i].size();
    for (const auto& row : rows) {
      width[i] = std::max(width[i], cell(row, i).size());
    }
  }
  std::string out;
  auto line = [&](auto cell_at) {
    for (size_t i = 0; i < columns; ++i) {
      const std::string_view text = cell_at(i);
      out += text;
      if (i + 1 < columns) {
        // `width[i]` is at least the size of each cell shown in the column, so the subtraction
        // cannot wrap around. NAME in a column 11 wide gets 11 - 4 + 2 = 9 spaces.
        out.append(width[i] - text.size() + 2, ' ');
      }
    }
    out += '\n';
  };
  line([&](size_t i) { return headings[i]; });
  for (const auto& row : rows) {
    line([&](size_t i) { return cell(row, i); });
  }
  return out;
}

}  // namespace zarn
