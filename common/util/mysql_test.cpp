#include "common/util/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::mysql {
namespace {

using Lines = std::vector<std::string>;

const std::string kRefused = "Error 5003 (IM001): Server doesn't support function 'Bulk operation'";
const std::string kTooLong = "Error 1406 (22001): Data too long for column 'match_exp' at row 1";

// A statement over a table held here. Without array execution it refuses
// every batch as MariaDB Connector/C does for a MySQL server; a row whose
// first value is `failing` fails, in a batch as on its own, and a failure
// leaves nothing of that call in the table.
class ScriptedStatement final : public BatchStatement {
 public:
  ScriptedStatement(bool arrays, std::string failing)
      : arrays_(arrays), failing_(std::move(failing)) {}

  Status StartBatch(const TextBatch& batch) override {
    calls_.push_back("array of " + std::to_string(batch.rows()));
    pending_ = &batch;
    return {};
  }
  Status FinishBatch(size_t* failed_row) override {
    const TextBatch& batch = *std::exchange(pending_, nullptr);
    if (!arrays_) {
      unsupported_ = true;
      return fail(kRefused);
    }
    return Store(batch, failed_row);
  }
  Status ExecuteRows(const TextBatch& batch, size_t* failed_row) override {
    calls_.push_back(std::to_string(batch.rows()) + " one at a time");
    return Store(batch, failed_row);
  }
  bool array_unsupported() const override { return unsupported_; }

  const Lines& calls() const { return calls_; }
  const Lines& table() const { return table_; }

 private:
  Status Store(const TextBatch& batch, size_t* failed_row) {
    *failed_row = 0;
    const size_t before = table_.size();
    for (size_t row = 0; row < batch.rows(); ++row) {
      if (batch.Get(row, 0) == failing_) {
        table_.resize(before);
        *failed_row = row;
        return fail(kTooLong);
      }
      table_.emplace_back(batch.Get(row, 0));
    }
    return {};
  }

  bool arrays_;
  std::string failing_;
  bool unsupported_ = false;
  const TextBatch* pending_ = nullptr;
  Lines calls_;
  Lines table_;
};

struct Insertion {
  const char* name;
  bool arrays;          // the server has array execution
  std::string failing;  // the value of the row that fails; "" for none
  Lines calls;
  std::string error;  // "" for success
  int failed_number;  // the number of the row named by the failure
  size_t stored;      // rows in the table afterwards
};

void PrintTo(const Insertion& c, std::ostream* os) {
  *os << c.name;
}

// Eight rows numbered 2 to 9 (a header is record 1) with the values
// "v2".."v9", in batches of three.
const Insertion kInsertions[] = {
    {"ArraysEveryRowInBatches", true, "", {"array of 3", "array of 3", "array of 2"}, "", 0, 8},
    // The refused batch goes in one row at a time, and so does every later
    // batch, without another refusal.
    {"NoArraysEveryRowOneAtATime",
     false,
     "",
     {"array of 3", "3 one at a time", "3 one at a time", "2 one at a time"},
     "",
     0,
     8},
    // A failure one row at a time is that row's own and names it.
    {"NoArraysFailingRowIsNamed",
     false,
     "v7",
     {"array of 3", "3 one at a time", "3 one at a time"},
     kTooLong,
     7,
     3},
    // With arrays the statement itself finds the failing row; the inserter
    // does not insert the batch again on its own.
    {"ArraysFailingRowIsNamed", true, "v6", {"array of 3", "array of 3"}, kTooLong, 6, 3},
};

class BulkInserterTest : public ::testing::TestWithParam<Insertion> {};

TEST_P(BulkInserterTest, InsertsEveryRowOrNamesTheFailingOne) {
  const Insertion& c = GetParam();
  ScriptedStatement statement(c.arrays, c.failing);
  BulkInserter inserter(statement, 2, 3);
  Status status;
  for (int number = 2; number <= 9 && status; ++number) {
    status = inserter.Add({"v" + std::to_string(number), "x"}, number);
  }
  if (status) {
    status = inserter.Flush();
  }
  EXPECT_EQ(statement.calls(), c.calls);
  if (c.error.empty()) {
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(inserter.inserted(), 8u);
    EXPECT_EQ(statement.table(), (Lines{"v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"}));
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(inserter.failed_number(), c.failed_number);
    EXPECT_EQ(statement.table().size(), c.stored);
  }
}

INSTANTIATE_TEST_SUITE_P(Server, BulkInserterTest, ::testing::ValuesIn(kInsertions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn::mysql
