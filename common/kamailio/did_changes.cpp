/*
 * Compares the dialplan rules in place with those of an import and counts, per did, what would be
 * added, kept and removed. Current and Imported collect rules in any order into dids_; Counts then
 * matches them without changing that state, and RenderDidRuleCounts turns the result into text.
 */
#include "common/kamailio/did_changes.h"

#include <algorithm>

#include <fmt/format.h>

namespace zarn {
namespace {

// The values but the did, joined by a byte no value of a rule holds.
std::string RuleKey(std::span<const std::string_view> values) {
  std::string key;
  // Written as i + 1 < size so that an empty span does not wrap below zero. The separator keeps
  // "ab","c" apart from "a","bc".
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    key.append(values[i]);
    key.push_back('\x1f');
  }
  return key;
}

std::string_view DidOf(std::span<const std::string_view> values) {
  return values.empty() ? std::string_view() : values.back();
}

// Dids as numbers: shorter first.
bool DidBefore(const std::string& a, const std::string& b) {
  // Plain text order would put "10" before "9".
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

void DidRuleChanges::Current(std::span<const std::string_view> values) {
  ++dids_[std::string(DidOf(values))].current[RuleKey(values)];
}

void DidRuleChanges::Imported(std::span<const std::string_view> values) {
  dids_[std::string(DidOf(values))].imported.push_back(RuleKey(values));
}

std::vector<DidRuleCounts> DidRuleChanges::Counts(
    const std::map<std::string, std::string>& tenants) const {
  std::vector<DidRuleCounts> counts;
  for (const auto& [did, rules] : dids_) {
    DidRuleCounts entry{.did = did};
    if (auto it = tenants.find(did); it != tenants.end()) {
      entry.tenant = it->second;
    }
    // A copy, because matching uses the counts up. Duplicates are matched one for one: with X held
    // twice and X and Y imported, the result is 1 to keep, 1 to add and 1 to remove.
    std::map<std::string, size_t> held = rules.current;
    for (const std::string& rule : rules.imported) {
      auto it = held.find(rule);
      if (it != held.end() && it->second > 0) {
        --it->second;
        ++entry.keep;
      } else {
        ++entry.add;
      }
    }
    for (const auto& [rule, left] : held) {
      entry.remove += left;
    }
    counts.push_back(std::move(entry));
  }
  // Tenants come first by name, then dids without a tenant; equal names are ordered by did.
  std::sort(counts.begin(), counts.end(), [](const DidRuleCounts& a, const DidRuleCounts& b) {
    if (a.tenant.empty() != b.tenant.empty()) {
      return !a.tenant.empty();
    }
    if (a.tenant != b.tenant) {
      return a.tenant < b.tenant;
    }
    return DidBefore(a.did, b.did);
  });
  return counts;
}

std::string RenderDidRuleCounts(const std::vector<DidRuleCounts>& counts) {
  std::string text;
  DidRuleCounts total;
  for (const DidRuleCounts& entry : counts) {
    const std::string who = entry.tenant.empty() ? fmt::format("did {} (no tenant)", entry.did)
                                                 : "tenant " + entry.tenant;
    text += fmt::format("{}: {} to add, {} to keep, {} to remove\n", who, entry.add, entry.keep,
                        entry.remove);
    total.add += entry.add;
    total.keep += entry.keep;
    total.remove += entry.remove;
  }
  text += fmt::format("total: {} to add, {} to keep, {} to remove\n", total.add, total.keep,
                      total.remove);
  return text;
}

}  // namespace zarn
