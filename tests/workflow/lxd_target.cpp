// The workflow tier runs against the real LXD of tests/setup/lxd.sh.
#include "tests/workflow/tier.h"

namespace zarn::testing {

constinit const TierTarget kTarget{
    .client = "/usr/bin/lxc",
    .config_env = "LXD_CONF",
    .bridge = "lxdbr0",
    .project = "zarn-workflow",
    .prefix = "zarnw-",
    .settings = "",
    .setup = "tests/setup/lxd.sh",
};

}  // namespace zarn::testing
