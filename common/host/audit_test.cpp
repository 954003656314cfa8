#include "common/host/audit.h"

#include <regex>

#include <gtest/gtest.h>

namespace zarn::audit {
namespace {

Status Failed(std::string message, int exit_status = 1) {
  return std::unexpected(Error{std::move(message), exit_status});
}

// What a line says of what it is given: nothing of it can end the line or
// be taken for another field, and a long run still gives a line of bounded
// length that says what it left out.
TEST(AuditLineTest, HoldsTheFieldsAndNothingThatBreaksTheLine) {
  struct Case {
    const char* what;
    Record record;
    std::string line;
  };
  const std::vector<std::string> many(300, "container t1: limits.memory set");
  std::vector<std::string> tenants;
  for (int i = 0; i < 200; ++i) {
    tenants.push_back("tenant-" + std::to_string(1000 + i));
  }
  const Case cases[] = {
      {"nothing changed",
       {"start", {"t1"}, {}, {}},
       R"(command="start" tenants=t1 changes=none outcome=ok)"},
      {"no tenant, sorted tenants",
       {"did import", {"t2", "t1"}, {"DID rules replaced: 2 rules"}, {}},
       R"(command="did import" tenants=t1,t2 changes="DID rules replaced: 2 rules" outcome=ok)"},
      {"the first line of the error",
       {"start", {}, {}, Failed("Error: boom\nTry `lxc info --show-log t1`\n")},
       R"(command="start" tenants=- changes=none outcome=failed error="Error: boom")"},
      {"quotes, backslashes and control characters",
       {"rename", {"t1"}, {"site of \"x\"\\y\nz"}, Failed("a \"b\"\tc")},
       R"(command="rename" tenants=t1 changes="site of \"x\"\\y\nz" outcome=failed error="a \"b\"\tc")"},
      {"a run that reported its outcome itself",
       {"check", {}, {}, Failed("", 2)},
       R"(command="check" tenants=- changes=none outcome=failed status=2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatLine(c.record), c.line);
  }

  const std::string cut = FormatLine({"check", tenants, many, {}});
  EXPECT_LT(cut.size(), 4500u);
  // What is shown and what is counted make up every change.
  std::smatch more;
  const std::regex counted(R"re(; and ([0-9]+) more")re");
  ASSERT_TRUE(std::regex_search(cut, more, counted)) << cut;
  size_t shown = 0;
  for (size_t at = cut.find(many[0]); at != std::string::npos; at = cut.find(many[0], at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown + std::stoul(more[1].str()), many.size());
  EXPECT_NE(cut.find(",+"), std::string::npos) << cut;
  EXPECT_EQ(cut.find('\n'), std::string::npos);
}

// The notes are the run's alone: taken once, they are gone.
TEST(AuditNotesTest, ChangesOnlyOnSuccessAndEachTenantOnce) {
  (void)TakeNotes();
  NoteTenant("t1");
  NoteTenant("t1");
  EXPECT_TRUE(NoteIfDone({}, "container t1 started"));
  EXPECT_FALSE(NoteIfDone(Failed("no"), "container t1 stopped"));
  Record record = TakeNotes();
  EXPECT_EQ(record.tenants, std::vector<std::string>{"t1"});
  EXPECT_EQ(record.changes, std::vector<std::string>{"container t1 started"});
  EXPECT_TRUE(TakeNotes().changes.empty());
}

}  // namespace
}  // namespace zarn::audit
