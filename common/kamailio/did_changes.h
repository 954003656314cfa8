// What an import of DID rules would change, tenant by tenant: the rules it
// adds, the rules the table holds already that it writes again (kept), and
// the rules it removes. A rule is kept when the table holds one of the same
// values in every column the import writes; each rule held counts for one
// rule of the file, so a pattern imported twice where the table holds it
// once is one kept and one added. Rules are compared by their values, not
// by their place: an import that only reorders a tenant's rules keeps them
// all (the place decides only between rules of the same pattern).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// One tenant's counts; `tenant` is empty for a did no tenant has here.
struct DidRuleCounts {
  std::string did;
  std::string tenant;
  size_t add = 0;
  size_t keep = 0;
  size_t remove = 0;
  bool operator==(const DidRuleCounts&) const = default;
};

class DidRuleChanges {
 public:
  // A rule by its values in the order of DialplanRule::kColumns, the last
  // (attrs) being the did it routes to: one the table holds now, and one
  // the import writes.
  void Current(std::span<const std::string_view> values);
  void Imported(std::span<const std::string_view> values);

  // The counts of every did with a rule before or after, the tenants by
  // name (`tenants`: a did's tenant), then the dids of no tenant by did.
  std::vector<DidRuleCounts> Counts(const std::map<std::string, std::string>& tenants) const;

 private:
  struct OfDid {
    std::map<std::string, size_t> current;  // a rule's other values: how many the table holds
    std::vector<std::string> imported;
  };
  std::map<std::string, OfDid> dids_;
};

// One line per entry, "tenant NAME: A to add, K to keep, R to remove" (a
// did of no tenant: "did D (no tenant): ..."), then
// "total: A to add, K to keep, R to remove".
std::string RenderDidRuleCounts(const std::vector<DidRuleCounts>& counts);

}  // namespace zarn
