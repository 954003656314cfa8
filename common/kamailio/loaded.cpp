#include "common/kamailio/loaded.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include "common/host/host_paths.h"
#include "common/host/system.h"
#include "common/kamailio/did_routing.h"
#include "common/util/parallel.h"
#include "common/util/text.h"

namespace zarn::kamailio {
namespace {

// Numbers asked alone (ProbeRules) at the same time.
constexpr size_t kParallelQuestions = 8;

// "key: value" lines of kamcmd's structured replies, in order; the braces
// only nest and are skipped. A line "key:" (a nested structure) has an empty
// value.
struct Pair {
  std::string_view key;
  std::string_view value;
};
Result<std::vector<Pair>> DumpPairs(std::string_view text,
                                    std::initializer_list<std::string_view> empty_replies,
                                    bool* empty) {
  std::vector<Pair> pairs;
  *empty = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("error: ")) {
      for (std::string_view reply : empty_replies) {
        if (line.substr(7) == reply) {
          *empty = true;
          return pairs;
        }
      }
      return fail(std::string(line));
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    pairs.push_back({TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1))});
  }
  return pairs;
}

// A question to Kamailio's control socket answers in milliseconds; one
// that has not answered in this time will not.
constexpr std::chrono::seconds kKamcmdTimeLimit{20};

Result<std::string> Kamcmd(const std::vector<std::string>& args) {
  auto runs = Sys().RunAll({{.program = kKamcmdPath,
                             .args = args,
                             .capture = Capture::kStdout,
                             .time_limit = kKamcmdTimeLimit}});
  ProcessResult& run = runs.front();
  if (!run.status) {
    return failf("kamcmd {}: {}", args.front(), run.status.error().message);
  }
  return std::move(run.output);
}

// The tenant did Kamailio's routing gives a number, asked of each structure
// in the order the shipped configuration's route DID_LOOKUP asks them: the
// hash of exact numbers, the tree of prefixes (with the number's leading
// digits, as the route gives it), dialplan 1; "" when none has it.
Result<std::string> AskRouting(const std::string& number) {
  TRY_ASSIGN(auto hash, Kamcmd({"htable.get", std::string(kDidHashName), "s:" + number}));
  if (auto exact = ParseHashEntry(hash)) {
    return *exact;
  }
  const size_t digits =
      std::find_if(number.begin(), number.end(), [](char c) { return c < '0' || c > '9'; }) -
      number.begin();
  if (digits > 0) {
    TRY_ASSIGN(auto tree, Kamcmd({"mtree.match", std::string(kDidTreeName),
                                  "s:" + number.substr(0, digits), "0"}));
    if (auto prefix = ParsePrefixMatch(tree)) {
      return *prefix;
    }
  }
  TRY_ASSIGN(auto reply, Kamcmd({"dialplan.translate", "1", "s:" + number}));
  return ParseTranslation(reply);
}

// Whether a number goes through kamcmd's line reader as one word, as it is.
bool OneWord(std::string_view number) {
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '#' || c == '*' ||
           c == '.' || c == '_' || c == '-';
  });
}

// Several questions to Kamailio through one kamcmd (ParseKamcmdReplies).
Result<std::vector<std::string>> KamcmdLines(const std::vector<std::string>& lines) {
  if (lines.empty()) {
    return std::vector<std::string>{};
  }
  std::string input;
  for (const auto& line : lines) {
    input += line + "\n";
  }
  auto runs = Sys().RunAll({{.program = kKamcmdPath,
                             .capture = Capture::kStdout,
                             .input = std::move(input),
                             .time_limit = kKamcmdTimeLimit}});
  ProcessResult& run = runs.front();
  if (!run.status) {
    return failf("kamcmd {}: {}", lines.front().substr(0, lines.front().find(' ')),
                 run.status.error().message);
  }
  return ParseKamcmdReplies(run.output, lines);
}

// What Kamailio's routing answers for each did's sample number (see
// Loaded), in the route's order as AskRouting asks it.
Status ProbeSamples(const std::map<std::string, std::string>& rule_samples, Loaded& loaded) {
  std::vector<std::pair<std::string, std::string>> samples(rule_samples.begin(),
                                                           rule_samples.end());
  std::vector<Result<std::string>> answers(samples.size(), std::string());
  std::vector<size_t> open;
  std::vector<size_t> alone;
  for (size_t i = 0; i < samples.size(); ++i) {
    (OneWord(samples[i].second) ? open : alone).push_back(i);
  }
  InParallel(alone.size(), kParallelQuestions,
             [&](size_t k) { answers[alone[k]] = AskRouting(samples[alone[k]].second); });
  auto digits_of = [&](size_t i) {
    const std::string& number = samples[i].second;
    return static_cast<size_t>(
        std::find_if(number.begin(), number.end(), [](char c) { return c < '0' || c > '9'; }) -
        number.begin());
  };
  // One round: `question` for each open number (nullopt: not asked of this
  // structure), `answer` of its reply (nullopt: this structure has none).
  auto round = [&](auto question, auto answer) -> Status {
    std::vector<std::string> lines;
    std::vector<size_t> asked;
    std::vector<size_t> left;
    for (size_t i : open) {
      if (auto line = question(i)) {
        lines.push_back(std::move(*line));
        asked.push_back(i);
      } else {
        left.push_back(i);
      }
    }
    TRY_ASSIGN(const auto replies, KamcmdLines(lines));
    for (size_t k = 0; k < asked.size(); ++k) {
      if (auto found = answer(replies[k])) {
        answers[asked[k]] = std::move(*found);
      } else {
        left.push_back(asked[k]);
      }
    }
    std::sort(left.begin(), left.end());
    open = std::move(left);
    return {};
  };
  TRY(round(
      [&](size_t i) -> std::optional<std::string> {
        return fmt::format("htable.get {} s:{}", kDidHashName, samples[i].second);
      },
      [](const std::string& reply) -> std::optional<Result<std::string>> {
        if (auto exact = ParseHashEntry(reply)) {
          return *exact;
        }
        return std::nullopt;
      }));
  TRY(round(
      [&](size_t i) -> std::optional<std::string> {
        const size_t digits = digits_of(i);
        if (digits == 0) {
          return std::nullopt;
        }
        return fmt::format("mtree.match {} s:{} 0", kDidTreeName,
                           samples[i].second.substr(0, digits));
      },
      [](const std::string& reply) -> std::optional<Result<std::string>> {
        if (auto prefix = ParsePrefixMatch(reply)) {
          return *prefix;
        }
        return std::nullopt;
      }));
  TRY(round(
      [&](size_t i) -> std::optional<std::string> {
        return "dialplan.translate 1 s:" + samples[i].second;
      },
      [](const std::string& reply) -> std::optional<Result<std::string>> {
        return ParseTranslation(reply);
      }));
  for (size_t i = 0; i < samples.size(); ++i) {
    TRY_ASSIGN(auto answer, std::move(answers[i]));
    loaded.rules[samples[i].first] = std::move(answer);
  }
  loaded.rules_probed = true;
  return {};
}

// How many entries Kamailio's hash and tree of DID numbers hold.
Status ReadDidEntries(Loaded& loaded) {
  TRY_ASSIGN(auto hash, Kamcmd({"htable.stats"}));
  loaded.hash_entries = ParseHashCount(hash);
  TRY_ASSIGN(auto tree, Kamcmd({"mtree.summary", std::string(kDidTreeName)}));
  loaded.tree_entries = ParseTreeCount(tree);
  return {};
}

}  // namespace

Status ReadDumps(Loaded& loaded) {
  TRY_ASSIGN(auto domains, Kamcmd({"domain.dump"}));
  TRY_ASSIGN(loaded.domains, ParseDomainDump(domains));
  TRY_ASSIGN(auto dispatcher, Kamcmd({"dispatcher.list"}));
  TRY_ASSIGN(loaded.dispatcher, ParseDispatcherList(dispatcher));
  return {};
}

Status ProbeRules(const std::map<std::string, std::string>& samples, Loaded& loaded) {
  TRY(ReadDidEntries(loaded));
  return ProbeSamples(samples, loaded);
}

Result<std::vector<DomainRow>> ParseDomainDump(std::string_view text) {
  bool empty = false;
  TRY_ASSIGN(auto pairs, DumpPairs(text, {}, &empty));
  std::vector<DomainRow> rows;
  // The domain line waiting for its did; none while `named` is false.
  std::string_view domain;
  bool named = false;
  for (const auto& pair : pairs) {
    if (pair.key == "attributes") {
      break;
    }
    if (pair.key == "domain") {
      domain = pair.value;
      named = true;
    } else if (pair.key == "did" && named) {
      rows.push_back({std::string(domain), std::string(pair.value)});
      named = false;
    }
  }
  return rows;
}

Result<std::vector<DispatcherRow>> ParseDispatcherList(std::string_view text) {
  bool empty = false;
  TRY_ASSIGN(auto pairs, DumpPairs(text,
                                   {"404 - No destination sets", "500 - No Destination Sets",
                                    "404 - No Destination Sets"},
                                   &empty));
  std::vector<DispatcherRow> rows;
  std::string_view setid;
  for (const auto& pair : pairs) {
    if (pair.key == "ID") {
      setid = pair.value;
    } else if (pair.key == "URI") {
      rows.push_back({std::string(setid), std::string(pair.value)});
    }
  }
  return rows;
}

Result<std::string> ParseTranslation(std::string_view text) {
  bool empty = false;
  TRY_ASSIGN(auto pairs,
             // No rule matched, no rules at all, or no dialplan 1 loaded yet:
             // the number reaches no tenant.
             DumpPairs(text,
                       {"500 - No translation", "400 - Empty translation table",
                        "500 - Dialplan ID not matched"},
                       &empty));
  for (const auto& pair : pairs) {
    if (pair.key == "Attributes") {
      return std::string(pair.value);
    }
  }
  return std::string();
}

namespace {

// The value of KEY in a reply of pairs; nullopt for any "error:" reply (no
// such key, prefix or structure: a configuration without it).
std::optional<std::string> ReplyValue(std::string_view text, std::string_view key) {
  bool empty = false;
  auto pairs = DumpPairs(text, {}, &empty);
  if (!pairs) {
    return std::nullopt;
  }
  for (const auto& pair : *pairs) {
    if (pair.key == key) {
      return std::string(pair.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ParseKamcmdReplies(std::string_view text,
                                            const std::vector<std::string>& lines) {
  constexpr std::string_view kPrompt = "kamcmd> ";
  std::vector<std::string> replies(lines.size());
  // Where the prompt line of `line` begins, at or after `from`, and where
  // its reply begins.
  auto prompt = [&](size_t from, const std::string& line) -> std::pair<size_t, size_t> {
    const std::string wanted = std::string(kPrompt) + line + "\n";
    for (size_t at = text.find(wanted, from); at != std::string_view::npos;
         at = text.find(wanted, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') {
        return {at, at + wanted.size()};
      }
    }
    return {std::string_view::npos, std::string_view::npos};
  };
  if (lines.empty()) {
    return replies;
  }
  auto [begin, reply] = prompt(0, lines.front());
  for (size_t i = 0; i < lines.size() && begin != std::string_view::npos; ++i) {
    std::pair<size_t, size_t> next{std::string_view::npos, std::string_view::npos};
    size_t end = text.size();
    if (i + 1 < lines.size()) {
      next = prompt(reply, lines[i + 1]);
      end = std::min(next.first, text.size());
    } else if (text.ends_with(kPrompt) &&
               (text.size() == kPrompt.size() || text[text.size() - kPrompt.size() - 1] == '\n')) {
      // The prompt kamcmd printed before it read the end of its input.
      end = std::max(reply, text.size() - kPrompt.size());
    }
    replies[i] = std::string(text.substr(reply, end - reply));
    begin = next.first;
    reply = next.second;
  }
  return replies;
}

std::optional<std::string> ParseHashEntry(std::string_view text) {
  return ReplyValue(text, "value");
}

std::optional<std::string> ParsePrefixMatch(std::string_view text) {
  return ReplyValue(text, "TVALUE");
}

namespace {

// In a reply listing several structures, each beginning with `name_key`:
// the whole number under `count_key` of the one named `name`.
std::optional<size_t> CountOf(std::string_view text, std::string_view name_key,
                              std::string_view name, std::string_view count_key) {
  bool empty = false;
  auto pairs = DumpPairs(text, {}, &empty);
  if (!pairs) {
    return std::nullopt;
  }
  bool inside = false;
  for (const auto& pair : *pairs) {
    if (pair.key == name_key) {
      inside = pair.value == name;
    } else if (inside && pair.key == count_key) {
      size_t count = 0;
      const char* end = pair.value.data() + pair.value.size();
      auto [ptr, ec] = std::from_chars(pair.value.data(), end, count);
      if (ec != std::errc() || ptr != end) {
        return std::nullopt;
      }
      return count;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> ParseHashCount(std::string_view text) {
  return CountOf(text, "name", kDidHashName, "all");
}

std::optional<size_t> ParseTreeCount(std::string_view text) {
  return CountOf(text, "table", kDidTreeName, "nritems");
}

std::string ParseKamailioVersion(std::string_view output) {
  std::string_view line = TrimSpace(output.substr(0, output.find('\n')));
  for (std::string_view word : {"version:", "kamailio"}) {
    if (line.starts_with(word)) {
      line = TrimSpace(line.substr(word.size()));
    }
  }
  return std::string(line);
}

Result<std::string> KamailioVersion(std::chrono::seconds time_limit) {
  if (::access(kKamailioPath, X_OK) != 0) {
    return fail(std::string(kKamailioNotFound));
  }
  auto runs = Sys().RunAll({{.program = kKamailioPath,
                             .args = {"-v"},
                             .capture = Capture::kStdout,
                             .time_limit = time_limit}});
  TRY(runs.front().status);
  return ParseKamailioVersion(runs.front().output);
}

}  // namespace zarn::kamailio
