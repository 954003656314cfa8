// How a check shows what the comparison found (common/tenant/drift.h): the
// findings as a table or as JSON, and the advice that is no finding. Text
// that a tenant's root user wrote is escaped, so every finding stays one row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/tenant/drift.h"
#include "common/util/result.h"

namespace zarn {

// The findings as "table" (aligned; a line saying there are none when
// empty) or "json" (an array of objects with the keys tenant, service,
// expected and found); an unknown format is an error.
Result<std::string> RenderFindings(const std::vector<drift::Finding>& findings, size_t tenants,
                                   std::string_view format);

// The report's advice, one "I: " line each: a tenant's DID rule that
// another tenant's rule wins, a tenant without a memory or process limit,
// a tenant whose port isolation waits for its next start. Only tenant
// `only`'s when not empty; "" when there is none.
std::string RenderAdvice(const drift::Report& report, const std::string& only = "");

}  // namespace zarn
