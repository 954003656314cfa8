// Faults around an import: standard input closed, and the database
// connection lost in the middle of the transaction. Either way one error
// line, exit status 1, and the routing table as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/db/tool.h"

namespace zarn::testing {
namespace {

using mysql::Param;
using ::testing::HasSubstr;

class ImportFault : public KamailioTest {
 protected:
  void SetUp() override {
    KamailioTest::SetUp();
    if (HasFailure() || IsSkipped()) {
      return;
    }
    services().Exec("INSERT INTO domain(domain, did) VALUES ('web1', '1')");
    services().Exec(
        "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, "
        "attrs) VALUES (1, 1, 2, '100*', 0, '', '', '1')");
    before_ = Rules();
  }
  std::vector<Row> Rules() { return Query("SELECT match_exp, attrs FROM dialplan ORDER BY id"); }
  std::vector<Row> before_;
};

TEST_F(ImportFault, ClosedStandardInput) {
  Tool tool;
  tool.Containers({"web1"});
  auto run = tool.sandbox().Exec({"/bin/sh", "-c", "exec \"$0\" did import <&-", ZARN_BINARY});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("stdin"));
  EXPECT_EQ(Rules(), before_);
  EXPECT_EQ(tool.KamcmdCalls(), "");
}

TEST_F(ImportFault, ConnectionLostInsideTheTransaction) {
  Tool tool;
  tool.Containers({"web1"});
  const std::string dir = tool.sandbox().dir();
  // The import waits on a FIFO inside its transaction (the old rules already
  // deleted); the server then drops its connection, and the last rows
  // arrive.
  const std::string script = "cd '" + dir +
                             "' && mkfifo in\n"
                             "\"$0\" did import < in > out 2> err & pid=$!\n"
                             "exec 3> in\n"
                             "printf 'h,p\\nweb1,200\\n' >&3\n"
                             "for i in $(seq 1 300); do\n"
                             "  id=$(mariadb --no-defaults -N -e 'SELECT trx_mysql_thread_id FROM "
                             "information_schema.innodb_trx WHERE trx_rows_modified > 0 AND "
                             "trx_mysql_thread_id > 0 LIMIT 1')\n"
                             "  [ -n \"$id\" ] && break\n"
                             "  sleep 0.1\n"
                             "done\n"
                             "mariadb --no-defaults -e \"KILL $id\"\n"
                             "printf 'web1,300\\n' >&3\n"
                             "exec 3>&-\n"
                             "wait $pid; echo \"status $?\"\n";
  auto run = tool.sandbox().Exec({"/bin/sh", "-c", script, ZARN_BINARY});
  EXPECT_EQ(run.out, "status 1\n") << run.err;
  const std::string err = Slurp(dir + "/err");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(Slurp(dir + "/out"), "");
  EXPECT_EQ(Rules(), before_);
  EXPECT_EQ(tool.KamcmdCalls(), "");
}

}  // namespace
}  // namespace zarn::testing

namespace zarn::testing {
namespace {

// Values from a CSV file or the command line only ever reach the server as
// bound parameters: text that would change a statement is stored, or
// refused by the rules, but never run.
TEST_F(ImportFault, HostileValuesAreDataNotStatements) {
  const std::string hostile = "x'); DELETE FROM dialplan; -- \\";
  auto db = mysql::Connection::Create(
      {.socket = services().mysql_socket(), .user = "root", .database = "kamailio"});
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->Ping());
  auto insert = mysql::Statement::Prepare(*db, "INSERT INTO domain(domain, did) VALUES (?, ?)");
  ASSERT_TRUE(insert) << insert.error().message;
  ASSERT_TRUE(insert->Execute({Param::Text(hostile), Param::Text("9")}));
  EXPECT_EQ(Query("SELECT domain FROM domain WHERE did = '9'"), (std::vector<Row>{{hostile}}));
  EXPECT_EQ(Rules(), before_);

  Tool tool;
  tool.Containers({"web1"});
  auto run = tool.Run({"did", "import"},
                      "h,p\n\"web1' OR '1'='1\",100\nweb1,\"1'); DELETE FROM dialplan; --\"\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "File contains not correct rows.\n 2, 3\n");
  EXPECT_EQ(Rules(), before_);
}

}  // namespace
}  // namespace zarn::testing
