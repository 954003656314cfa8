// What the running Kamailio has loaded, as its control socket tells it
// through kamcmd (at most 20 s a question): its domain and dispatcher
// dumps, the entries of its DID structures, and what its routing answers
// for sample numbers; and the parsers of those replies (pure).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn::kamailio {

// A domain row, as the domain table or Kamailio's dump holds it.
struct DomainRow {
  std::string domain;
  std::string did;  // "" for NULL
};
// A dispatcher destination, as the dispatcher table or Kamailio's list
// holds it.
struct DispatcherRow {
  std::string setid;
  std::string destination;
  std::string description;  // read from the table only
};

// What the running Kamailio serves from. Its DID rules are not dumped: the
// dump of a million rules does not fit Kamailio's control-socket reply (nor
// would it under any limit worth setting). Instead each did's newest rule
// (the highest id, so the last one imported) gives one number it matches,
// and Kamailio is asked what its routing makes of that number, in the
// order of the shipped route DID_LOOKUP (the hash of exact numbers, the
// tree of prefixes, dialplan 1): a few short replies per tenant, each
// structure's questions for every tenant through one kamcmd. A check therefore sees rules that
// the database has and Kamailio does not (an import not reloaded, a reload that failed, a Kamailio
// that lost its rules) and rules of one tenant answered for another; it cannot see rules that
// Kamailio still serves after they left the database, nor a partial load that kept each did's
// newest rule.
//
// Besides the samples, Kamailio is asked how many entries its hash of exact
// numbers and its tree of prefixes hold, to be compared with what the
// database gives them: a rule that Kamailio still serves after it left the
// database (or one it never loaded) shows as a count that differs.
struct Loaded {
  std::vector<DomainRow> domains;
  std::vector<DispatcherRow> dispatcher;  // set id and destination URI
  bool rules_probed = false;
  // The did that dialplan 1 answers for each sample number ("": none).
  std::map<std::string, std::string> rules;
  // The entries of the hash "did" and of the tree "did_prefix"; nullopt
  // when not asked or Kamailio has no such structure (a configuration
  // without it).
  std::optional<size_t> hash_entries;
  std::optional<size_t> tree_entries;
};

// What the database gives Kamailio's hash and tree: the distinct exact
// numbers and the distinct prefixes of dialplan 1.
struct DidCounts {
  size_t exact = 0;
  size_t prefixes = 0;
  bool operator==(const DidCounts&) const = default;
};

// Kamailio's domain and dispatcher dumps (one kamcmd each), into `loaded`.
Status ReadDumps(Loaded& loaded);

// How many entries Kamailio's hash and tree of DID numbers hold, then what
// its routing answers for each did's sample number (`samples`: did ->
// number), in the route's order: the hash for every number at once, then
// the tree for those it did not have, then dialplan 1 for the rest, each
// structure's questions through one kamcmd. (A number that is not one word
// for kamcmd's line reader is asked alone, a few at a time.) Into `loaded`,
// which is then marked probed.
Status ProbeRules(const std::map<std::string, std::string>& samples, Loaded& loaded);

// ---- Parsers of kamcmd's replies (pure) ----

// "kamcmd domain.dump", "kamcmd dispatcher.list". Kamailio's "nothing
// loaded" replies count as empty; any other "error:" line is an error.
Result<std::vector<DomainRow>> ParseDomainDump(std::string_view text);
Result<std::vector<DispatcherRow>> ParseDispatcherList(std::string_view text);
// "kamcmd dialplan.translate 1 s:NUMBER": the rule's attributes (the did);
// "" when no rule matches or dialplan 1 has none loaded.
Result<std::string> ParseTranslation(std::string_view text);
// "kamcmd htable.get did s:NUMBER" and "kamcmd mtree.match did_prefix
// s:DIGITS 0": the tenant did the hash holds for the number and the tree
// for its longest prefix; nullopt when they have none (any "error:" reply:
// no such key or prefix, or a configuration without the structure, whose
// dialplan then answers).
std::optional<std::string> ParseHashEntry(std::string_view text);
std::optional<std::string> ParsePrefixMatch(std::string_view text);
// What kamcmd printed for the questions `lines`, read from its standard
// input one a line (its interactive mode): each reply follows a prompt
// line "kamcmd> " that repeats its question. The replies in the questions'
// order; a question whose prompt is missing has "" (nothing was answered
// from there on).
std::vector<std::string> ParseKamcmdReplies(std::string_view text,
                                            const std::vector<std::string>& lines);
// "kamcmd htable.stats": the entries of the hash "did"; "kamcmd
// mtree.summary did_prefix": the entries of that tree. nullopt when the
// reply has no such structure (or is an "error:" reply).
std::optional<size_t> ParseHashCount(std::string_view text);
std::optional<size_t> ParseTreeCount(std::string_view text);

// The Kamailio program's version: the first line of "kamailio -v" without
// its "version: kamailio" ("5.6.3 (x86_64/linux)"), the run killed after
// `time_limit`. The error is kKamailioNotFound when there is no program,
// else the run's own.
inline constexpr std::string_view kKamailioNotFound = "not found";
Result<std::string> KamailioVersion(std::chrono::seconds time_limit);
// That line read from the output (pure).
std::string ParseKamailioVersion(std::string_view output);

}  // namespace zarn::kamailio
