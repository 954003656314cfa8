/*
 * Drives the reader through ReadAll, which collects records until the input ends or fails, and
 * compares both the records and the error text. Each entry of kCases runs twice, from a
 * StringSource and from a TrickleSource that yields one byte per read, so the result must not
 * depend on how the input is cut up. Separate tests cover lines longer than one read block, an
 * error from the source, and TrimSpace.
 */
#include "common/util/csv.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Hands out the text a few bytes at a time, so that lines and quoted fields
// cross the reader's buffer boundaries.
class TrickleSource final : public Source {
 public:
  // The step must be above 0, since a read of 0 bytes means the end of the input to the reader.
  TrickleSource(std::string_view text, size_t step) : text_(text), step_(step) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Once text_ is used up this gives 0, which is how the reader learns of the end.
    size_t n = std::min({size, step_, text_.size()});
    std::copy_n(text_.data(), n, buffer);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t step_;
};

struct Case {
  const char* name;
  std::string input;
  Records records;    // read before the error, or all of them
  std::string error;  // empty: the input ends without one
  // Most cases leave this out; those that need no trim, a fixed count or no count check give it as
  // the fifth value.
  Options options = {.trim_leading_space = true, .fields_per_record = 0};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the case in a far less readable form.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Reads everything; the records before a failure and the failure's text.
std::pair<Records, std::string> ReadAll(Source& source, Options options) {
  Reader reader(source, options);
  Records records;
  // One vector serves all calls: Next clears it, and push_back stores a copy of each finished
  // record.
  std::vector<std::string> fields;
  for (;;) {
    auto next = reader.Next(fields);
    // `fields` may hold part of the broken record here, so it is not added to the result.
    if (!next) {
      return {records, next.error().message};
    }
    if (!*next) {
      return {records, ""};
    }
    records.push_back(fields);
  }
}

// Positions and texts as Go's encoding/csv gives them (checked against it),
// since operators compare our messages with those of the tools they know.
const Case kCases[] = {
    {"Plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"NoFinalNewline", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
    {"Empty", "", {}, ""},
    {"OnlyEmptyLines", "\n\r\n\n", {}, ""},
    {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"LoneCRBeforeEnd", "a,b\r", {{"a", "b"}}, ""},
    {"LoneCRAtEndAfterNewline", "a,b\n\r", {{"a", "b"}}, ""},
    {"CRInsideLine", "a\rb,c\n", {{"a\rb", "c"}}, ""},
    {"EmptyLinesSkipped", "\n\na,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"DoubledQuote", "\"a\"\"b\",\"\"\"\"\n", {{"a\"b", "\""}}, ""},
    {"CommaAndNewlineInQuotes", "\"a,\nb\",c\n", {{"a,\nb", "c"}}, ""},
    {"CRLFInQuotesBecomesLF", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}, ""},
    {"EmptyLineInQuotesKept", "\"a\n\nb\",c\n", {{"a\n\nb", "c"}}, ""},
    {"EmptyQuoted", "\"\",\"\"\n", {{"", ""}}, ""},
    {"QuotedAtEndOfInput", "a,\"b\"", {{"a", "b"}}, ""},
    {"TrailingComma", "a,\nb,\n", {{"a", ""}, {"b", ""}}, ""},
    {"LeadingSpaceTrimmed", "  a ,\t b \n", {{"a ", "b "}}, ""},
    {"SpaceBeforeQuote", " \"a\", \"b\"\n", {{"a", "b"}}, ""},
    {"UnicodeSpaceTrimmed",
     "\xC2\xA0"
     "a,\xE3\x80\x80"
     "b\n",
     {{"a", "b"}},
     ""},
    {"InvalidUTF8IsNoSpace",
     "\xC2"
     "a,b\n",
     {{"\xC2"
       "a",
       "b"}},
     ""},
    {"BlankLineIsARecord", "a\n   \nb\n", {{"a"}, {""}, {"b"}}, ""},
    {"BlankFieldAtLineEnd", "a, \n", {{"a", ""}}, ""},
    {"ExtraFieldsWithoutCheck",
     "a\nb,c\n",
     {{"a"}, {"b", "c"}},
     "",
     {.trim_leading_space = true, .fields_per_record = -1}},

    {"BareQuote", "a,b\"c\n", {}, "parse error on line 1, column 4: bare \" in non-quoted-field"},
    {"BareQuoteAfterTrim",
     "a,b\n c,d\"e\n",
     {{"a", "b"}},
     "parse error on line 2, column 5: bare \" in non-quoted-field"},
    {"BareQuoteWithoutTrim",
     "a, \"b\"\n",
     {},
     "parse error on line 1, column 4: bare \" in non-quoted-field",
     {.trim_leading_space = false, .fields_per_record = 0}},
    {"TextAfterClosingQuote",
     "\"a\"b,c\n",
     {},
     "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
    {"BlankAfterClosingQuote",
     "x,y\n\"a\" \r\n",
     {{"x", "y"}},
     "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
    {"ColumnsCountBytes",
     "\xC3\xA9,\"x\"y\n",
     {},
     "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
    {"UnclosedQuoteAtEnd",
     "a,\"b\n",
     {},
     "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
    {"UnclosedQuoteWithoutNewline",
     "a,\"b",
     {},
     "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
    {"FaultOnLaterLineOfRecord",
     "\"a\nb\"c\n",
     {},
     "record on line 1; parse error on line 2, column 2: extraneous or missing \" in "
     "quoted-field"},
    {"UnclosedQuoteOverLines",
     "x\n\"a\nb\n",
     {{"x"}},
     "record on line 2; parse error on line 3, column 3: extraneous or missing \" in "
     "quoted-field"},
    {"BareQuoteAfterMultilineField",
     "\"a\nb\",c\"d\n",
     {},
     "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"},
    {"FewerFields", "a,b\nc\n", {{"a", "b"}}, "record on line 2: wrong number of fields"},
    {"MoreFieldsAfterEmptyLines",
     "a,b\n\n\nc,d,e\n",
     {{"a", "b"}},
     "record on line 4: wrong number of fields"},
    {"FieldCountNamesTheRecordsFirstLine",
     "a,b\n\"x\ny\",z,w\n",
     {{"a", "b"}},
     "record on line 2: wrong number of fields"},
    {"FixedFieldCount",
     "a,b\n",
     {},
     "record on line 1: wrong number of fields",
     {.trim_leading_space = true, .fields_per_record = 3}},
};

class ReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTest, WholeInput) {
  const Case& c = GetParam();
  StringSource source(c.input);
  auto [records, error] = ReadAll(source, c.options);
  EXPECT_EQ(records, c.records);
  EXPECT_EQ(error, c.error);
}

// Each byte needs its own Fill, so a CR and its LF, or the two halves of a doubled quote, arrive
// in different reads. The results stay the same because ReadLine puts the line together before it
// looks at the ending, and Next sees whole lines.
TEST_P(ReaderTest, OneByteAtATime) {
  const Case& c = GetParam();
  TrickleSource source(c.input, 1);
  auto [records, error] = ReadAll(source, c.options);
  EXPECT_EQ(records, c.records);
  EXPECT_EQ(error, c.error);
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Csv, ReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first line has 400,003 bytes against a read block of 65,536, and at 4,096 bytes per read
// ReadLine joins 98 pieces to complete it. The quoted field then goes on in a second line, so
// growth across reads and across lines is tested together.
TEST(ReaderTest, LinesLongerThanTheBuffer) {
  std::string big(200'000, 'x');
  std::string input = big + ",\"" + big + "\n" + big + "\"\n";
  TrickleSource source(input, 4096);
  auto [records, error] = ReadAll(source, {});
  EXPECT_EQ(error, "");
  // Stops the test here if the record is missing, before it is indexed below.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], big);
  EXPECT_EQ(records[0][1], big + "\n" + big);
}

TEST(ReaderTest, ReadFailureIsPassedOn) {
  class Failing final : public Source {
   public:
    Result<size_t> Read(char* buffer, size_t) override {
      // The first call yields one byte without a line feed, so ReadLine has to ask again and meets
      // the error with half a line in hand.
      if (calls_++ == 0) {
        buffer[0] = 'a';
        return 1;
      }
      return fail("read /dev/x: input/output error");
    }
    int calls_ = 0;
  } source;
  auto [records, error] = ReadAll(source, {});
  // The lone "a" must not come out as a record: the failure leaves Next before the line is split.
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(error, "read /dev/x: input/output error");
}

TEST(TrimSpaceTest, BothEndsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t web1 \r\n"), "web1");
  EXPECT_EQ(TrimSpace("\xE2\x80\x80"
                      "12*"
                      "\xC2\x85"),
            "12*");
  // White space between other characters stays; a text of nothing else becomes empty.
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // A lone continuation byte or a cut sequence is no white space.
  EXPECT_EQ(TrimSpace("\xA0"
                      "1"
                      "\xE2\x80"),
            "\xA0"
            "1"
            "\xE2\x80");
}

}  // namespace
}  // namespace zarn::csv
