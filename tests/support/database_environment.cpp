// The private host of the database unit tests, started once for the test
// program (tests/support/database_host.h).
#include "tests/support/database_host.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kDatabaseHost =
    ::testing::AddGlobalTestEnvironment(new zarn::testing::DatabaseHostEnvironment);

}  // namespace
