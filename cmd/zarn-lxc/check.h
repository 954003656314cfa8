// The check command: every difference between what the shared services hold
// and what the tool would write, one finding per line; status 2 when there
// is any.
#pragma once

#include <string>

#include "common/util/cli.h"

namespace zarn {

void AddCheckCommand(cli::Command& root);

Status runCheck(const cli::Args& args, const cli::OptionValues& options = {});

// The check a run ends with after it has brought tenant `name` in (restore):
// that tenant's findings on this front only, shown as check shows them;
// status 2 when there is any. What another tenant, another front or the
// host as a whole shows (another run's site change whose reload is still to
// come) is no finding of this run's tenant.
Status CheckTenantHere(const std::string& name);

// The exit status of a check that leaves findings.
inline constexpr int kFindingsExit = 2;

}  // namespace zarn
