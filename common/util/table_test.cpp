#include "common/util/table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

struct Case {
  const char* name;
  std::vector<std::string_view> headings;
  std::vector<TableRow> rows;
  std::string table;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kCases[] = {
    {"NoRowsIsTheHeadingLineAlone", {"NAME", "STATE"}, {}, "NAME  STATE\n"},
    {"AWideCellWidensItsColumnOnEveryLine",
     {"NAME", "STATE", "DID"},
     {{"a", "RUNNING", "1"}, {"a-long-name", "STOPPED", "2"}},
     "NAME         STATE    DID\n"
     "a            RUNNING  1\n"
     "a-long-name  STOPPED  2\n"},
    {"ALongHeadingKeepsItsWidth",
     {"LOCATION", "X"},
     {{"m1", "y"}},
     "LOCATION  X\n"
     "m1        y\n"},
    // The last column is never padded, however wide a cell above it.
    {"TheLastColumnIsNotPadded",
     {"A", "FILE"},
     {{"1", "/var/lib/a-long-file"}, {"2", "b"}},
     "A  FILE\n"
     "1  /var/lib/a-long-file\n"
     "2  b\n"},
    // An empty cell is padded like any other: the columns after it stay
    // where they are, and an empty last cell leaves the padding before it.
    {"AnEmptyCellKeepsTheColumns",
     {"A", "B", "C"},
     {{"x", "", "z"}, {"x", "y", ""}},
     "A  B  C\n"
     "x     z\n"
     "x  y  \n"},
    {"AShortRowHasEmptyCellsAndExtraCellsAreNotShown",
     {"A", "B"},
     {{"x"}, {"1", "2", "3"}},
     "A  B\n"
     "x  \n"
     "1  2\n"},
    // Widths are in bytes: the caller escapes what it shows.
    {"WidthsAreBytes",
     {"N", "M"},
     {{"\xc3\xa9", "1"}},
     "N   M\n"
     "\xc3\xa9  1\n"},
};

class TableTest : public ::testing::TestWithParam<Case> {};

TEST_P(TableTest, RendersAligned) {
  EXPECT_EQ(RenderTable(GetParam().headings, GetParam().rows), GetParam().table);
}

INSTANTIATE_TEST_SUITE_P(Table, TableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn
