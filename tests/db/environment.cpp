// One private MariaDB and one Kamailio for the whole test program.
#include "tests/support/kamailio_services.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kServices =
    ::testing::AddGlobalTestEnvironment(new zarn::testing::KamailioEnvironment);

}  // namespace
