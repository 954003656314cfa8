// did export and did import against the private MariaDB, with a stand-in
// kamcmd (and the real Kamailio where the routing itself is proved).
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/kamailio/loaded.h"
#include "common/util/csv.h"
#include "tests/db/bulkless_server.h"
#include "tests/db/tool.h"

namespace zarn::testing {
namespace {

using mysql::Param;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Rows = std::vector<Row>;

const std::string kHeader = "\"Tenant name\",\"Pattern\"\n";
// An import changes DID rules: Kamailio reads its DID structures again.
const std::string kReloads =
    "dispatcher.reload\ndomain.reload\ndialplan.reload\nhtable.reload did\nmtree.reload "
    "did_prefix\n";

// The helpers write the tables directly, so a test can hold rows the tool itself would refuse. A
// rule belongs to a tenant through its did alone: dialplan.attrs is matched with domain.did.
class DidTest : public KamailioTest {
 protected:
  // A tenant's domain rows as registration writes them.
  void Tenant(const std::string& name, const std::string& did) {
    // Three rows share the did: Tenant("web1", "1") stores web1, web1.pbx.example.net and
    // 10.0.3.1. Only the first is a container name, so an export that listed a rule for each
    // matching row would show it under names that are no containers.
    services().Exec("INSERT INTO domain(domain, did) VALUES (?, ?), (?, ?), (?, ?)",
                    {Param::Text(name), Param::Text(did), Param::Text(name + ".pbx.example.net"),
                     Param::Text(did), Param::Text("10.0.3." + did), Param::Text(did)});
  }
  // Uses the same fixed column values as Imported(), so a rule put in by hand and an imported one
  // compare equal. The did need not have a domain row.
  void Rule(const std::string& did, const std::string& pattern) {
    services().Exec(
        "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, "
        "attrs) VALUES (1, 1, 2, ?, 0, '', '', ?)",
        {Param::Text(pattern), Param::Text(did)});
  }
  // The id column only sets the order, which is that of insertion; it is not selected because its
  // values depend on earlier inserts.
  Rows Rules() {
    return Query(
        "SELECT dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs FROM "
        "dialplan ORDER BY id");
  }
  // The columns stand in the order Rules() selects them, so the pattern comes before the did here,
  // the reverse of the arguments of Rule().
  static Row Imported(const std::string& pattern, const std::string& did) {
    return {"1", "1", "2", pattern, "0", "", "", did};
  }
};

// ---- export ----

TEST_F(DidTest, ExportWritesEachRuleOnceUnderItsExistingContainer) {
  Tenant("web1", "1");
  Tenant("web2", "2");
  Tenant("gone", "3");
  Rule("1", "100*");
  Rule("2", "200");
  Rule("3", "300");
  Rule("1", "1[0-9]");
  Rule("2", "5\"5");  // not a pattern the import takes, but the table may hold it
  Tool tool;
  // The list decides both order and content: web2 comes first although web1 has the older rule,
  // idle has no rules and adds no line, and the rule of gone is left out because no such container
  // exists. Within a container the rules keep their id order.
  tool.Containers({"web2", "web1", "idle"});
  auto result = tool.Run({"did", "export"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kHeader +
                            "\"web2\",\"200\"\n"
                            "\"web2\",\"5\"\"5\"\n"
                            "\"web1\",\"100*\"\n"
                            "\"web1\",\"1[0-9]\"\n");

  // What it wrote reads back as the values in the table.
  csv::StringSource source(result.out);
  csv::Reader reader(source, {});
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> records;
  while (reader.Next(fields).value()) {
    records.push_back(fields);
  }
  // The header and four rules make five records; index 2 is the second rule of web2, whose doubled
  // quote must read back as a single one.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2], (std::vector<std::string>{"web2", "5\"5"}));
}

// Without the names every rule would be left out: a header alone would
// look like an empty table.
TEST_F(DidTest, ExportWithoutContainerListFailsWithLxdsWordsAndWritesNothing) {
  Tenant("web1", "1");
  Rule("1", "100");
  Tool tool;
  tool.BreakContainerList();
  auto result = tool.Run({"did", "export"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lxc list: Error: LXD unavailable\n");
}

// The rules grouped as the server's own join of the two tables gives them.
std::string ExportOfTheJoin(KamailioServices& services,
                            const std::vector<std::string>& containers) {
  // The database itself compares attrs with did here, so the expected text follows the column's
  // collation without the test copying its rules. Grouping by name then allows output in container
  // order, with the id order kept inside each group.
  std::map<std::string, std::vector<std::string>> patterns;
  for (const auto& row : services.Query(
           "SELECT dm.domain, dp.match_exp FROM dialplan AS dp LEFT JOIN domain AS dm ON "
           "dp.attrs = dm.did ORDER BY dp.id")) {
    patterns[row[0]].push_back(row[1]);
  }
  std::string text = kHeader;
  for (const auto& name : containers) {
    // A container without rules gets an empty list here and adds nothing. Quotes in a pattern are
    // not doubled, so callers must keep to patterns without them.
    for (const auto& pattern : patterns[name]) {
      text += "\"" + name + "\",\"" + pattern + "\"\n";
    }
  }
  return text;
}

TEST_F(DidTest, ExportMatchesTheServersJoinOfDomainAndDialplan) {
  // Dids shared by two containers, differing from the rules' attrs only in
  // letter case or trailing blanks, and a NULL did.
  services().Exec(
      "INSERT INTO domain(domain, did) VALUES ('web1', '5'), ('web1.pbx.example.net', '5'), "
      "('web2', '5'), ('web3', '7 '), ('web4', 'x1'), ('other', '8'), ('web5', NULL)");
  // Under a collation that ignores case and trailing blanks, 7 finds web3's "7 ", both X1 and "x1
  // " find web4's x1, and "5 " finds web1 and web2 alike. Rule 91 belongs to a domain outside the
  // container list and must not appear.
  Rule("5", "51");
  Rule("7", "71");
  Rule("X1", "81");
  Rule("x1  ", "82");
  Rule("8", "91");
  Rule("5 ", "52");
  const std::vector<std::string> containers{"web3", "web1", "web2", "web4", "web5"};
  Tool tool;
  tool.Containers(containers);
  auto result = tool.Run({"did", "export"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, ExportOfTheJoin(services(), containers));
  // Equality alone would also hold if both sides dropped this rule. The line proves that the
  // trailing blank in "5 " was ignored and that the second container sharing the did got the rule
  // too.
  EXPECT_THAT(result.out, HasSubstr("\"web2\",\"52\"\n"));

  // Bytes beyond ASCII compare by the column's collation ('é' equals 'É').
  services().Exec("INSERT INTO domain(domain, did) VALUES ('web6', ?)", {Param::Text("\xC3\xA9"
                                                                                     "9")});
  // The literal is split because a hex escape takes every hex digit that follows: "\x899" would be
  // read as one escape and not as the byte 0x89 and the digit 9.
  Rule(
      "\xC3\x89"
      "9",
      "61");
  const std::vector<std::string> more{"web6", "web1", "web2", "web3"};
  tool.Containers(more);
  result = tool.Run({"did", "export"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, ExportOfTheJoin(services(), more));
  EXPECT_THAT(result.out, HasSubstr("\"web6\",\"61\"\n"));
}

// One run of the export into a file. The table below takes all four combinations of an existing
// file and a failing export, since each asks for a different end state.
struct ExportToFile {
  const char* name;
  bool exists;        // an older, longer export is there (mode 0600)
  bool orphan_rule;   // a rule whose did has no domain row: the export fails
  // Compared with the whole of standard error, without its final newline.
  std::string error;  // "" for success
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages; without it the struct would appear as raw bytes.
void PrintTo(const ExportToFile& c, std::ostream* os) {
  *os << c.name;
}

const ExportToFile kExportsToFiles[] = {
    {"NewFile", false, false, ""},
    {"ReplacesLongerFileKeepingItsMode", true, false, ""},
    {"FailureKeepsThePreviousFile", true, true, "column 0 (domain) is NULL where text is expected"},
    {"FailureCreatesNoFile", false, true, "column 0 (domain) is NULL where text is expected"},
};

class ExportToFileTest : public DidTest, public ::testing::WithParamInterface<ExportToFile> {};

TEST_P(ExportToFileTest, WritesTheWholeExportOrNothing) {
  const ExportToFile& c = GetParam();
  Tenant("web1", "1");
  Rule("1", "100");
  // The did 99 matches no domain row, so the joined domain is NULL. The good rule above has the
  // lower id, so the failure must discard a valid line as well.
  if (c.orphan_rule) {
    Rule("99", "999");
  }
  Tool tool;
  tool.Containers({"web1"});
  std::string dir = tool.sandbox().dir() + "/exports";
  std::string file = dir + "/did.csv";
  // Over 500 bytes, far more than the new export, so that a file overwritten without being cut to
  // length would show a tail of x characters.
  std::string old = kHeader + std::string(500, 'x') + "\n";
  std::filesystem::create_directories(dir);
  if (c.exists) {
    Spit(file, old);
    ::chmod(file.c_str(), 0600);
  }
  // With umask 027 a new file gets 0666 & ~027 = 0640, which differs from the 0600 of the older
  // file, so the mode tells whether the old one was kept. The path travels as $0, which spares it
  // from shell quoting.
  auto result = tool.sandbox().Exec(
      {"/bin/sh", "-c", "umask 027; exec '" ZARN_BINARY "' did export \"$0\"", file});
  EXPECT_EQ(result.out, "");
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (c.error.empty()) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Slurp(file), kHeader + "\"web1\",\"100\"\n");
    ASSERT_TRUE(exists);
    EXPECT_EQ(st.st_mode & 07777, c.exists ? 0600u : 0640u);
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.error + "\n");
    // After a failure the file is there exactly if it was there before: no empty or partial file
    // may appear, and none may vanish.
    EXPECT_EQ(exists, c.exists);
    if (c.exists) {
      EXPECT_EQ(Slurp(file), old);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, c.exists || c.error.empty() ? std::vector<std::string>{"did.csv"}
                                                 : std::vector<std::string>{})
      << "no temporary file is left beside it";
}

INSTANTIATE_TEST_SUITE_P(Did, ExportToFileTest, ::testing::ValuesIn(kExportsToFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DidTest, ExportWritesThroughSymbolicLinksAndIntoPipes) {
  Tenant("web1", "1");
  Rule("1", "100");
  Tool tool;
  tool.Containers({"web1"});
  const std::string expected = kHeader + "\"web1\",\"100\"\n";
  std::string dir = tool.sandbox().dir();
  // Renaming a finished file over the target would replace the link or the pipe with a regular
  // file, hence the -L and -p checks. The cat must run in the background, because opening a FIFO
  // for writing blocks until a reader opens it, and wait lets it finish before from-pipe is
  // compared.
  std::string script = "cd '" + dir +
                       "' && echo old > target && ln -s target link && mkfifo pipe\n"
                       "'" ZARN_BINARY
                       "' did export link || exit 1\n"
                       "cat pipe > from-pipe & '" ZARN_BINARY
                       "' did export pipe || exit 1\n"
                       "wait\n"
                       "[ -L link ] && [ -p pipe ] && echo kept\n";
  auto result = tool.sandbox().Exec({"/bin/sh", "-c", script});
  EXPECT_EQ(result.out, "kept\n") << result.err;
  EXPECT_EQ(Slurp(dir + "/target"), expected);
  EXPECT_EQ(Slurp(dir + "/from-pipe"), expected);
}

TEST_F(DidTest, ExportIntoAMissingDirectoryFailsBeforeTheDatabase) {
  Tool tool;
  auto result = tool.Run({"did", "export", "/nonexistent-zarn/did.csv"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "open /nonexistent-zarn/did.csv: no such file or directory\n");
}

// ---- import ----

TEST_F(DidTest, ImportReplacesTheTableAndReloads) {
  Tenant("web1", "1");
  Tenant("web2", "2");
  // This rule and the one below, whose columns all differ from the fixed values, must both be gone
  // afterwards: the import replaces the table and does not merge into it.
  Rule("2", "old");
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (9, 5, 1, '^x$', 3, 'a', 'b', '1')");
  Tool tool;
  tool.Containers({"web1", "web2", "web3"});  // web3 has no domain row
  std::string file = tool.sandbox().dir() + "/did.csv";
  // The input mixes what spreadsheets and editors produce: CRLF and LF line ends, an empty line,
  // quoted and bare fields, blanks and a tab around values, and a last record without a newline.
  Spit(file,
       "\"Tenant name\",\"Pattern\"\r\n"
       "\r\n"
       " web1 , 12* \r\n"
       "\"web2\",\"3[0-9]\"\r\n"
       "\"web1\",\t555");
  // The argument after the file name must have no effect.
  auto result = tool.Run({"did", "import", file, "ignored"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Imported 3 records\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Rules(), (Rows{Imported("12*", "1"), Imported("3[0-9]", "2"), Imported("555", "1")}));
  EXPECT_EQ(tool.KamcmdCalls(), kReloads);

  // Every imported rule has its tenant: the export lists them all.
  auto exported = tool.Run({"did", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The table holds the rules in file order, 12*, 3[0-9], 555, while the export groups them by
  // container, so 555 moves up to web1's other rule.
  EXPECT_EQ(exported.out, kHeader +
                              "\"web1\",\"12*\"\n"
                              "\"web1\",\"555\"\n"
                              "\"web2\",\"3[0-9]\"\n");
}

TEST_F(DidTest, ExportThenImportRewritesTheExportedRulesWithFixedValues) {
  Tenant("web1", "1");
  Tenant("gone", "2");
  // The CSV carries only the name and the pattern, so the first row's dpid 3, pr 7 and the rest
  // cannot survive the round trip and come back as the fixed values. The second row belongs to
  // gone, is not exported, and is therefore deleted by the import.
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (3, 7, 1, '12*', 4, 'x', 'y', '1'), (1, 1, 2, '9', 0, '', '', '2')");
  Rule("1", "4[5-6]");
  Tool tool;
  tool.Containers({"web1"});
  std::string file = tool.sandbox().dir() + "/did.csv";
  ASSERT_EQ(tool.Run({"did", "export", file}).status, 0);
  auto result = tool.Run({"did", "import", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Imported 2 records\n");
  EXPECT_EQ(Rules(), (Rows{Imported("12*", "1"), Imported("4[5-6]", "1")}));
}

TEST_F(DidTest, ImportOfAHeaderAloneEmptiesTheTable) {
  Tenant("web1", "1");
  Tool tool;
  tool.Containers({"web1"});
  // Whatever the first record holds, unless it is a rule the import would
  // take, is the header.
  for (std::string input : {"\"Tenant name\",\"Pattern\"\n", "h,p\r\n", "web9,100\n"}) {
    SCOPED_TRACE("input: " + input);
    // Each round puts a rule back first, so that the empty table shows what this import did and
    // not what the previous round left. The input web9,100 passes as a header because web9 is not
    // a container.
    Rule("1", "100");
    auto result = tool.Run({"did", "import"}, input);  // standard input
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Imported 0 records\n");
    EXPECT_EQ(Rules(), Rows{});
  }
  // Importing no records is still a change of the table, so each of the three rounds reloads.
  EXPECT_EQ(tool.KamcmdCalls(), kReloads + kReloads + kReloads);
}

// An input the import must refuse as a whole, with the exact error text, again without its final
// newline.
struct BadImport {
  const char* name;
  std::string input;
  std::string error;
};

void PrintTo(const BadImport& c, std::ostream* os) {
  *os << c.name;
}

// count includes the header, as the tool's record numbers do: ManyRules(2501, 0) writes the header
// and records 2 to 2501, which is 2500 rules, each with its own record number as pattern. A
// too_long_at of 0 matches no record, since the loop starts at 2.
std::string ManyRules(int count, int too_long_at) {
  std::string text = "tenant,pattern\n";
  for (int record = 2; record <= count; ++record) {
    // A pattern of 65 digits keeps the tool's rules for patterns but not the column's width, so it
    // is the server that refuses it, in the middle of the inserts.
    text +=
        "web1," + (record == too_long_at ? std::string(65, '1') : std::to_string(record)) + "\n";
  }
  return text;
}

// The server's text says row 1 whichever record failed; the record's number in the file comes from
// the words the tests put before this.
const std::string kTooLong =
    ". Error: Error 1406 (22001): Data too long for column 'match_exp' at row 1";

// Every one leaves the table as it was and Kamailio alone.
const BadImport kBadImports[] = {
    {"BadRowsByRecordNumber",
     "tenant,pattern\n"
     "web1,12a\n"      // 2: a letter
     "web1,123\n"      // 3
     "WEB1,1\n"        // 4: container names match exactly
     "\n"              //    not a record
     "nobody,2\n"      // 5: no such container
     "\"we\nb1\",7\n"  // 6: one record over two lines
     "web1,1 2\n"      // 7: a blank inside
     "web1,\"\"\n"     // 8: empty
     "web1,+5\n",      // 9
     "File contains not correct rows.\n 2, 4, 5, 6, 7, 8, 9"},
    {"OneFieldEverywhere", "tenant\nweb1\nweb1\n", "File contains not correct rows.\n 2, 3"},
    {"EmptyInput", "", "the input is empty: nothing imported, the routing table is unchanged"},
    // A file without its header: the first rule would have been skipped.
    {"FirstRecordIsARule", " web1 , 3* \nweb1,4\n",
     "the first record \"web1\",\"3*\" is a routing rule, not a header: nothing imported, the "
     "routing table is unchanged"},
    {"FirstRecordIsARuleForAContainerNotRegistered", "\n\"idle\",\"5\"\r\nweb1,4\n",
     "the first record \"idle\",\"5\" is a routing rule, not a header: nothing imported, the "
     "routing table is unchanged"},
    // idle is a container without a registration: its rule would have no
    // tenant did.
    {"ContainerNotRegistered", "tenant,pattern\nweb1,1\nidle,2\nweb1,3\n idle , 4*\n",
     "File contains not correct rows.\n 3, 5"},
    {"BareQuote", "\"tenant\",\"pattern\"\nweb1,1\"2\n",
     "parse error on line 2, column 7: bare \" in non-quoted-field"},
    {"UnclosedQuoteOverLines", "tenant,pattern\nweb1,\"12\n34\n",
     "record on line 2; parse error on line 3, column 4: extraneous or missing \" in quoted-field"},
    {"WrongNumberOfFields", "tenant,pattern\nweb1,1\n\nweb1,2,x\n",
     "record on line 4: wrong number of fields"},
    {"InsertFailureNamesItsRecord", ManyRules(2500, 1777), "failed to insert row 1777" + kTooLong},
    {"InsertFailureBeforeBadRows",
     "tenant,pattern\nweb1,1\nweb1," + std::string(65, '2') + "\nweb1,x\n",
     "failed to insert row 3" + kTooLong},
    {"InsertFailureAfterBadRow", "tenant,pattern\nweb1,x\nweb1," + std::string(65, '2') + "\n",
     "failed to insert row 3" + kTooLong},
    {"InsertFailureBeforeBrokenRecord",
     "tenant,pattern\nweb1," + std::string(65, '2') + "\nweb1,3\nweb1,4\"\n",
     "failed to insert row 2" + kTooLong},
};

class BadImportTest : public DidTest, public ::testing::WithParamInterface<BadImport> {};

TEST_P(BadImportTest, ChangesNothing) {
  const BadImport& c = GetParam();
  Tenant("web1", "1");
  Rule("1", "100");
  Rule("1", "200");
  const Rows before = Rules();
  Tool tool;
  tool.Containers({"web1", "idle"});  // idle has no domain row
  std::string file = tool.sandbox().dir() + "/did.csv";
  Spit(file, c.input);
  // A dry run refuses it in the same words, before the import does.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"did", "import", "--dry-run", file},
        std::vector<std::string>{"did", "import", file}}) {
    SCOPED_TRACE(args[2]);
    auto result = tool.Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.error + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Rules(), before);
    EXPECT_EQ(tool.KamcmdCalls(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Did, BadImportTest, ::testing::ValuesIn(kBadImports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DidTest, ImportFromTheNullDeviceChangesNothing) {
  Tenant("web1", "1");
  Rule("1", "100");
  Tool tool;
  tool.Containers({"web1"});
  // As under cron, or ssh without a terminal.
  auto result =
      tool.sandbox().Exec({"/bin/sh", "-c", "exec '" ZARN_BINARY "' did import < /dev/null"});
  EXPECT_EQ(result.status, 1);
  // A header alone empties the table, but input without a single record is an error, so a job
  // started without its file cannot wipe the routing.
  EXPECT_EQ(result.err, "the input is empty: nothing imported, the routing table is unchanged\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Rules(), (Rows{Imported("100", "1")}));
  EXPECT_EQ(tool.KamcmdCalls(), "");
}

// Runs `did import` with a terminal as its standard input: types the lines,
// waits until the tool reads the terminal for more, notes how many database
// transactions then hold changes, and ends the input (Ctrl-D).
constexpr const char* kTypeAtTerminal = R"py(
import os, pty, subprocess, sys, time
binary, typed = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execv(binary, [binary, "did", "import"])
os.write(fd, typed.encode())
def reading_the_terminal():
    call = open(f"/proc/{pid}/syscall").read().split()
    return call[:2] == ["0", "0x0"]  # read(0, ...) on x86-64
deadline = time.monotonic() + 30
while not reading_the_terminal() and time.monotonic() < deadline:
    time.sleep(0.02)
changing = subprocess.run(
    ["mariadb", "--no-defaults", "-N", "-e",
     "SELECT COUNT(*) FROM information_schema.innodb_trx"
     " WHERE trx_rows_modified > 0 AND trx_mysql_thread_id > 0"],
    capture_output=True, text=True).stdout.strip()
print(f"transactions with changes while typing: {changing}")
os.write(fd, b"\x04")
out = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
_, status = os.waitpid(pid, 0)
print(f"status {os.waitstatus_to_exitcode(status)}")
sys.stdout.write(out.decode().replace("\r\n", "\n"))
)py";

TEST_F(DidTest, ImportFromATerminalReadsAllInputBeforeChangingAnything) {
  Tenant("web1", "1");
  Rule("1", "100");
  Tool tool;
  tool.Containers({"web1"});
  // After -c the script finds the binary in sys.argv[1] and the lines to type in sys.argv[2].
  auto result = tool.sandbox().Exec(
      {"/usr/bin/python3", "-c", kTypeAtTerminal, ZARN_BINARY, "h,p\nweb1,500\n"});
  EXPECT_EQ(result.err, "");
  // The typed lines appear in the output because the terminal echoes them. The tool's standard
  // error goes to that terminal too, so result.err holds only what the Python script itself
  // prints. The count of 0 shows that no transaction keeps changed rows while someone is still
  // typing.
  EXPECT_EQ(result.out,
            "transactions with changes while typing: 0\n"
            "status 0\n"
            "h,p\nweb1,500\nImported 1 records\n");
  EXPECT_EQ(Rules(), (Rows{Imported("500", "1")}));
  EXPECT_EQ(tool.KamcmdCalls(), kReloads);
}

TEST_F(DidTest, ImportOfAMissingFileChangesNothing) {
  Tenant("web1", "1");
  Rule("1", "100");
  Tool tool;
  auto result = tool.Run({"did", "import", "/nonexistent-zarn/did.csv"});
  EXPECT_EQ(result.status, 1);
  // The tool has no container list here, yet the error is about the file, and the rule from above
  // must still be there.
  EXPECT_EQ(result.err, "open /nonexistent-zarn/did.csv: no such file or directory\n");
  EXPECT_EQ(Rules(), (Rows{Imported("100", "1")}));
}

TEST_F(DidTest, ImportKeepsItsRowsWhenTheReloadFails) {
  Tenant("web1", "1");
  Tool tool;
  tool.Containers({"web1"});
  // The fake kamcmd prints an error for the first reload but exits with 0, so the failure has to
  // be recognised by its output, not by its exit status.
  tool.KamcmdStandIn(
      "[ \"$1\" = dispatcher.reload ] && { echo 'error: 500 - Reload Failed'; exit 0; }\n");
  auto result = tool.Run({"did", "import"}, "h,p\nweb1,100\n");
  EXPECT_EQ(result.status, 1);
  // The rows are committed before the reload starts. A failed reload therefore gives status 1 and
  // its error, but the count is still printed and the new rule stays in the table.
  EXPECT_EQ(result.out, "Imported 1 records\n");
  EXPECT_EQ(result.err, "error: 500 - Reload Failed\n");
  EXPECT_EQ(Rules(), (Rows{Imported("100", "1")}));
}

TEST_F(DidTest, ImportIntoAServerWithoutArrayExecutionInsertsOneRowAtATime) {
  Tenant("web1", "1");
  Rule("1", "100");
  // Declared before the Tool, so it is destroyed after it and the proxy outlives every run below.
  BulklessServer bulkless(services().mysql_socket());
  // The proxy's constructor reports failure only through ok(); going on without it would test the
  // wrong server or none.
  ASSERT_TRUE(bulkless.ok());
  Tool tool;
  tool.Containers({"web1"});
  // Puts the proxy's directory where the tool looks for the server's socket, so the import
  // connects through it without any option.
  tool.sandbox().Bind(bulkless.dir(), "/var/run/mysqld");

  // More rules than fit one batch.
  auto result = tool.Run({"did", "import"}, ManyRules(2501, 0));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Imported 2500 records\n");
  // The rules are the numbers 2 to 2501, which gives 2500 rows, 2500 distinct patterns, minimum 2
  // and maximum 2501. Adding 0 compares them as numbers; as text, 999 would be the maximum. A row
  // inserted twice, or lost when the import turns to single rows, changes one of the counts.
  const Rows imported{{"2500", "2500", "2", "2501", "1"}};
  const char* summary =
      "SELECT COUNT(*), COUNT(DISTINCT match_exp), MIN(match_exp + 0), MAX(match_exp + 0), "
      "MIN(attrs) FROM dialplan";
  EXPECT_EQ(Query(summary), imported);

  // A row that fails is named by its record, and nothing changes.
  result = tool.Run({"did", "import"}, ManyRules(2501, 1777));
  // Records 2 to 1776 go in before this one fails, so the rollback has to remove 1775 new rows and
  // bring back the 2500 old ones.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "failed to insert row 1777" + kTooLong + "\n");
  EXPECT_EQ(Query(summary), imported);
  // One set of reloads for two imports: the failed one made no call.
  EXPECT_EQ(tool.KamcmdCalls(), kReloads);
}

TEST_F(DidTest, KilledImportLeavesTheTableAsItWas) {
  Tenant("web1", "1");
  Rule("1", "100");
  const Rows before = Rules();
  Tool tool;
  tool.Containers({"web1"});
  std::string dir = tool.sandbox().dir();
  // The header and 3000 rules. With the one old rule deleted, the transaction has modified 3001
  // rows, the number the script waits for.
  std::string rows = ManyRules(3001, 0);
  Spit(dir + "/rows.csv", rows);
  // The import reads from a FIFO that stays open, so it waits inside its
  // transaction after the last row; it is killed once the server holds the
  // deletion and 3000 inserted rows in that transaction.
  std::string script =
      "cd '" + dir +
      "' && mkfifo in\n"
      "'" ZARN_BINARY
      "' did import < in > out 2>&1 & pid=$!\n"
      "exec 3> in\n"
      "cat rows.csv >&3\n"
      "n=0\n"
      "for i in $(seq 1 600); do\n"
      "  n=$(mariadb --no-defaults -N -e 'SELECT COALESCE(SUM(trx_rows_modified), 0) FROM "
      "information_schema.innodb_trx')\n"
      "  [ \"$n\" -ge 3001 ] && break\n"
      "  sleep 0.1\n"
      "done\n"
      "kill -KILL $pid\n"
      "wait $pid\n"
      "echo \"rows in the transaction: $n\"\n";
  auto result = tool.sandbox().Exec({"/bin/sh", "-c", script});
  // Should the 600 rounds of waiting run out, the script prints a smaller number and this fails,
  // so a kill that came too early cannot pass for a successful test.
  EXPECT_EQ(result.out, "rows in the transaction: 3001\n") << result.err;
  // The server rolls back once the killed process's connection is gone; nothing was committed, so
  // neither the deletion nor the inserts may show.
  EXPECT_EQ(Rules(), before);
  EXPECT_EQ(tool.KamcmdCalls(), "");
}

// ---- with the real Kamailio ----

TEST_F(DidTest, ImportedNumberReachesItsTenant) {
  Tool tool(Tool::Kamcmd::kReal);
  const std::string pbx = RandomLoopbackAddress();
  SipListener listener(pbx, 5060);
  ASSERT_TRUE(listener.ok()) << "cannot listen on " << pbx << ":5060";
  tool.Containers({"web1", "web2"});
  ASSERT_EQ(tool.Run({"kamcfg", "gen", "web2", "10.0.3.16"}).status, 0);
  auto gen = tool.Run({"kamcfg", "gen", "web1", pbx});
  ASSERT_EQ(gen.status, 0) << gen.err;

  auto result =
      tool.Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\nweb2,4444*\nweb1,5551*\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Imported 2 records\n");
  // Prefixes are served from the tree, each with its tenant's did.
  EXPECT_THAT(services().Kamcmd({"mtree.match", "did_prefix", "s:5551234", "0"}),
              HasSubstr("PREFIX: 5551"));
  EXPECT_THAT(services().Kamcmd({"mtree.match", "did_prefix", "s:4444", "0"}),
              HasSubstr("PREFIX: 4444"));

  std::string uri =
      "sip:5551234@" + services().sip_host() + ":" + std::to_string(services().sip_port());
  SendSipRequest(services().sip_host(), services().sip_port(), "INVITE", uri);
  EXPECT_THAT(listener.Receive(5), StartsWith("INVITE " + uri + " SIP/2.0\r\n"));
}

// Rules that overlap, across tenants, and the tenant each number reaches
// through the real Kamailio: an exact number before the longest prefix
// before the first glob in file order; of duplicates the first imported.
TEST_F(DidTest, OverlappingRulesAnswerByExactThenLongestPrefixThenFirstGlob) {
  const std::vector<std::string> names = {"ta", "tb", "tc", "td", "te"};
  Tool tool(Tool::Kamcmd::kReal);
  tool.Containers(names);
  std::map<std::string, std::unique_ptr<SipListener>> pbxs;
  for (const auto& name : names) {
    const std::string address = RandomLoopbackAddress();
    pbxs[name] = std::make_unique<SipListener>(address, 5060);
    ASSERT_TRUE(pbxs[name]->ok()) << "cannot listen on " << address << ":5060";
    auto gen = tool.Run({"kamcfg", "gen", name, address});
    ASSERT_EQ(gen.status, 0) << gen.err;
  }
  auto imported = tool.Run({"did", "import"},
                           "\"Tenant name\",\"Pattern\"\n"
                           "ta,4930123*\n"
                           "tb,4930123456\n"
                           "tc,49301234*\n"
                           "td,4930123[0-4]?\n"
                           "te,4930123456\n"
                           "ta,4950*\n"
                           "tb,4950*\n"
                           "tc,4960[0-9]\n"
                           "td,496??\n"
                           "te,4970*7\n");
  ASSERT_EQ(imported.status, 0) << imported.err;

  struct Case {
    const char* number;
    const char* tenant;  // "" for none
  };
  const Case cases[] = {
      {"4930123456", "tb"},  // exact, before both prefixes; the first of two exact rows
      {"4930123499", "tc"},  // the longer prefix
      {"4930123", "ta"},     // a prefix matches itself
      {"493012301", "ta"},   // a glob inside another tenant's prefix loses to it
      {"4950111", "ta"},     // the same prefix twice: the first imported
      {"49601", "tc"},       // two globs: the first in file order
      {"49611", "td"},      {"4970127", "te"},  // a * inside the pattern: a glob
      {"4970128", ""},      {"49", ""},
  };
  // Kamailio sends an INVITE that no PBX answers again and again: each PBX
  // is read until this case's request (or nothing) comes.
  auto reaches = [](SipListener& pbx, const std::string& line, int seconds) {
    for (std::string got; !(got = pbx.Receive(seconds)).empty();) {
      if (got.starts_with(line)) {
        return true;
      }
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string uri = std::string("sip:") + c.number + "@" + services().sip_host() + ":" +
                            std::to_string(services().sip_port());
    const std::string line = "INVITE " + uri + " SIP/2.0\r\n";
    SendSipRequest(services().sip_host(), services().sip_port(), "INVITE", uri);
    if (*c.tenant) {
      EXPECT_TRUE(reaches(*pbxs[c.tenant], line, 5));
    } else {
      ::usleep(500'000);
    }
    for (const auto& [name, pbx] : pbxs) {
      if (name != c.tenant) {
        EXPECT_FALSE(reaches(*pbx, line, 0)) << name << " got it too";
      }
    }
  }

  // What check compares: one entry per distinct exact number in the hash
  // and per distinct prefix in the tree (4950* twice is one).
  EXPECT_EQ(kamailio::ParseHashCount(services().Kamcmd({"htable.stats"})), 1u);
  EXPECT_EQ(kamailio::ParseTreeCount(services().Kamcmd({"mtree.summary", "did_prefix"})), 3u);
  // A prefix removed from the database without a reload is still served
  // (and counted) until the tree is loaded again.
  services().Exec("DELETE FROM dialplan WHERE match_exp = '49301234*'");
  const std::string uri =
      "sip:4930123499@" + services().sip_host() + ":" + std::to_string(services().sip_port());
  SendSipRequest(services().sip_host(), services().sip_port(), "INVITE", uri);
  EXPECT_TRUE(reaches(*pbxs["tc"], "INVITE " + uri + " SIP/2.0\r\n", 5));
  EXPECT_EQ(kamailio::ParseTreeCount(services().Kamcmd({"mtree.summary", "did_prefix"})), 3u);
  services().Kamcmd({"mtree.reload", "did_prefix"});
  EXPECT_EQ(kamailio::ParseTreeCount(services().Kamcmd({"mtree.summary", "did_prefix"})), 2u);
}

}  // namespace
}  // namespace zarn::testing
