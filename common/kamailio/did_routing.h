// The structures the shipped Kamailio configuration serves DID numbers from:
// three views over the dialplan table (common/kamailio/did_routing.sql), which stays
// the truth exactly as `did import` writes it.
//
//   zarn_did_exact   number, tenant   Kamailio's htable "did": a number looked up whole
//   zarn_did_prefix  prefix, tenant   Kamailio's mtree "did_prefix": the longest prefix
//   zarn_did_glob    dialplan's rows  Kamailio's dialplan module: every other rule
//
// A number is routed by the first of these that knows it: an exact number
// before the longest prefix before the first glob (by priority, then by
// row order); among rules with the same pattern, the first imported wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/util/mysql.h"
#include "common/util/result.h"

namespace zarn {

// One view: its name and the SELECT that defines it.
struct DidStructure {
  std::string name;
  std::string select;
};

// The views, in the order of the definitions' file.
const std::vector<DidStructure>& DidStructures();

// What Kamailio's configuration names them by.
inline constexpr std::string_view kDidHashName = "did";
inline constexpr std::string_view kDidTreeName = "did_prefix";
inline constexpr int kDidGlobVersion = 2;  // the dialplan module's table version
// The index of dialplan's rules by tenant (dpid, attrs) that list and
// check count from.
inline constexpr std::string_view kDidTenantIndex = "zarn_dialplan_tenant";

// A view that is missing or not the tool's, the index of rules by tenant
// that is missing, or the version row the dialplan module needs that is
// missing or wrong.
struct DidStructureProblem {
  std::string name;      // the view, the index, or "version" for the version row
  std::string expected;  // what the tool creates
  std::string found;     // "missing" or what is there
  bool operator==(const DidStructureProblem&) const = default;
};

// Compares the views and the version row with the tool's definitions. A
// view's definition is compared as the server itself writes it: with the
// server's text recorded (table zarn_did_view) when the tool made the view
// from the same SELECT, else by making the tool's SELECT into a view of a
// scratch name (dropped again at once).
Result<std::vector<DidStructureProblem>> InspectDidStructures(mysql::Connection& db);

// Creates (or replaces) every view, the index and the version row, and
// records each view's text. Outside any transaction: a CREATE commits the
// one open.
Status CreateDidStructures(mysql::Connection& db);

// Creates each view that is missing, and the index and the version row
// when either is; a view that is there is left as it is (check reports one
// that differs), and recorded when it is the tool's.
Status EnsureDidStructures(mysql::Connection& db);

}  // namespace zarn
