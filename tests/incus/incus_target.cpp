// The Incus tier runs the workflow tier's fixture against the real Incus of
// tests/setup/incus.sh: its client, its bridge, a project of its own, and the
// tool set to call Incus's client and to give the tenants the tier's address
// on that bridge as their proxy.
#include "tests/workflow/tier.h"

namespace zarn::testing {

constinit const TierTarget kTarget{
    .client = "/usr/bin/incus",
    .config_env = "INCUS_CONF",
    .bridge = "zarnibr0",
    .project = "zarn-incustier",
    .prefix = "zarni-",
    .settings = "lxd_client = incus\nproxy_interface = zarnibr0\n",
    .setup = "tests/setup/incus.sh",
};

}  // namespace zarn::testing
