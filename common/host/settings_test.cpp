/*
 * Checks ParseSettings on texts held in memory, plus the example file from the source tree. The
 * accepting tests compare the parsed fields, including the defaults of keys that were not set. The
 * rejecting test compares whole messages, so rewording a message or adding a key in settings.cpp
 * means changing the expected text here too. HostSettings and its once-per-run cache are not
 * involved.
 */
#include "common/host/settings.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Only a label: ParseSettings puts it in front of its messages and does not open it. The expected
// messages below spell the same path out, so the two must change together.
constexpr char kFile[] = "/etc/zarn-lxc/zarn-lxc.conf";

// Each case states both values, so a text that sets one key also proves that the other kept its
// default.
struct Good {
  const char* text;
  const char* proxy_interface;
  const char* storage_pool;
};

TEST(ParseSettings, KeysCommentsAndDefaults) {
  // The texts cover the order in which a line is taken apart: it is cut at the first "#", trimmed,
  // then split at the first "=". So "proxy_interface = eth1 # a = b # c" is reduced to
  // "proxy_interface = eth1" before any "=" is looked for. Trimming also takes the "\r" of a
  // "\r\n" line end, which the interface and pool rules would otherwise refuse.
  // "storage_pool=data" has no newline, so it covers a last line that ends with the text.
  const Good cases[] = {
      {"", "lxdbr0", "default"},
      {"# nothing set\n\n   \n", "lxdbr0", "default"},
      {"proxy_interface = tenant0\n", "tenant0", "default"},
      {"storage_pool=data", "lxdbr0", "data"},
      {"  proxy_interface\t=\tbr-front.7 \r\n# pool\nstorage_pool = pool_1.a\n", "br-front.7",
       "pool_1.a"},
      // A comment after the value, as the README writes the file.
      {"proxy_interface = lxdbr0   # the bridge every PBX uses\n", "lxdbr0", "default"},
      {"proxy_interface = tenant0\t# front\nstorage_pool = data # the pool --hd names\r\n",
       "tenant0", "data"},
      {"storage_pool=data#no blank before\n", "lxdbr0", "data"},
      {"  # proxy_interface = eth9\n", "lxdbr0", "default"},
      {"proxy_interface = eth1 # a = b # c\n", "eth1", "default"},
  };
  for (const auto& c : cases) {
    auto settings = ParseSettings(c.text, kFile);
    // ASSERT rather than EXPECT, because the lines below dereference the result. The streamed part
    // is evaluated only on failure, so error() is not asked of a result that holds settings.
    ASSERT_TRUE(settings) << c.text << ": " << settings.error().message;
    EXPECT_EQ(settings->proxy_interface, c.proxy_interface) << c.text;
    EXPECT_EQ(settings->storage_pool, c.storage_pool) << c.text;
  }
}

TEST(ParseSettings, KamailioReloadDeltaInWholeSeconds) {
  // 0 and 3600 are the two ends of the accepted range; the values just outside, -1 and 3601, are
  // in the table of rejected texts.
  const std::pair<const char*, int> cases[] = {
      {"", 5},  // Kamailio's default
      {"kamailio_reload_delta = 0\n", 0},
      {"kamailio_reload_delta=10", 10},
      {"kamailio_reload_delta = 3600\n", 3600},
  };
  for (const auto& [text, seconds] : cases) {
    auto settings = ParseSettings(text, kFile);
    ASSERT_TRUE(settings) << text << ": " << settings.error().message;
    EXPECT_EQ(settings->kamailio_reload_delta, std::chrono::seconds(seconds)) << text;
  }
}

TEST(ParseSettings, LimitsOfNewTenantsNoneByDefault) {
  auto none = ParseSettings("", kFile);
  ASSERT_TRUE(none);
  // 0 stands for no limit, but only as the default: the file cannot say it, since
  // "limits_processes = 0" is refused.
  EXPECT_EQ(none->limits_processes, 0);
  EXPECT_EQ(none->default_mem, "");
  EXPECT_EQ(none->default_cpu, "");
  auto set = ParseSettings(
      "limits_processes = 2000\ndefault_mem = 1.5GB  # as --mem\ndefault_cpu = 0.25\n", kFile);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->limits_processes, 2000);
  // The limit is checked as a size but kept as written: "1.5GB" is measured as 1.5GiB to see that
  // it reaches 1MiB, and the field still holds "1.5GB", without the comment that followed it.
  EXPECT_EQ(set->default_mem, "1.5GB");
  EXPECT_EQ(set->default_cpu, "0.25");
  // One value for three of the units, then 1MiB, the smallest limit that is accepted. "512MB" is
  // measured as 512MiB, so both spellings pass the same test.
  for (const char* mem : {"512MiB", "512MB", "1GiB", "1MiB"}) {
    EXPECT_TRUE(ParseSettings(std::string("default_mem = ") + mem, kFile)) << mem;
  }
}

TEST(ParseSettings, FrontsAndTheDatabaseCluster) {
  // The login keys come after the nodes that need them. That works because the parser checks for
  // them only once all lines are read, so the order of the keys is free. Two blanks between nodes
  // do not make an empty word.
  auto settings = ParseSettings(
      "proxy_address = 100.64.90.100   # the floating address\n"
      "fronts = f1 f2.example.net\n"
      "database_nodes = 100.64.90.11 n2.example.net:3307  100.64.90.13:3306\n"
      "database_user = zarn\n"
      "database_password_file = /etc/zarn-lxc/database-password\n",
      kFile);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->proxy_address, "100.64.90.100");
  // Setting the address leaves the interface at its default; TenantNetwork still takes the network
  // from the interface.
  EXPECT_EQ(settings->proxy_interface, "lxdbr0");
  EXPECT_EQ(settings->fronts, (std::vector<std::string>{"f1", "f2.example.net"}));
  // The comparison covers the order as well, which matters because the nodes are tried in the
  // order given. The first node has no port in the text and gets 3306.
  EXPECT_EQ(settings->database_nodes,
            (std::vector<DatabaseNode>{
                {"100.64.90.11", 3306}, {"n2.example.net", 3307}, {"100.64.90.13", 3306}}));
  EXPECT_EQ(settings->database_nodes[1].Name(), "n2.example.net:3307");
  EXPECT_EQ(settings->database_nodes[2].Name(), "100.64.90.13");
  EXPECT_EQ(settings->database_user, "zarn");
  EXPECT_EQ(settings->database_password_file, "/etc/zarn-lxc/database-password");

  // Without any of them: one host, its own database over the socket.
  auto single = ParseSettings("", kFile);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->fronts.empty());
  EXPECT_TRUE(single->database_nodes.empty());
  EXPECT_EQ(single->proxy_address, "");
}

TEST(ParseSettings, AMalformedLineOrUnknownKeyNamesFileAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"proxy_interface tenant0\n", "/etc/zarn-lxc/zarn-lxc.conf:1: expected \"key = value\""},
      {"# x\nbridge = lxdbr0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:2: unknown key \"bridge\" (known: database_nodes, "
       "database_password_file, database_user, default_cpu, default_mem, fronts, "
       "kamailio_reload_delta, limits_processes, lxd_client, proxy_address, proxy_interface, "
       "storage_pool)"},
      {"limits_processes = 0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: limits_processes is not a number of processes from 1 to "
       "4194304"},
      {"limits_processes = 4194305\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: limits_processes is not a number of processes from 1 to "
       "4194304"},
      {"limits_processes = 01\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: limits_processes is not a number of processes from 1 to "
       "4194304"},
      {"limits_processes = max\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: limits_processes is not a number of processes from 1 to "
       "4194304"},
      {"default_mem = 512\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: default_mem is not a memory limit as --mem takes it: a "
       "number of MB, MiB, GB or GiB, at least 1MiB"},
      {"default_mem = 0.5MB\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: default_mem is not a memory limit as --mem takes it: a "
       "number of MB, MiB, GB or GiB, at least 1MiB"},
      {"default_mem = GB\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: default_mem is not a memory limit as --mem takes it: a "
       "number of MB, MiB, GB or GiB, at least 1MiB"},
      {"default_cpu = 0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: default_cpu is not a number of CPUs as --cpu takes it: "
       "above 0, at most 1024"},
      {"default_cpu = one\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: default_cpu is not a number of CPUs as --cpu takes it: "
       "above 0, at most 1024"},
      {"kamailio_reload_delta = 5s\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: kamailio_reload_delta is not a number of seconds from 0 "
       "to 3600"},
      {"kamailio_reload_delta = 3601\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: kamailio_reload_delta is not a number of seconds from 0 "
       "to 3600"},
      {"kamailio_reload_delta = -1\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: kamailio_reload_delta is not a number of seconds from 0 "
       "to 3600"},
      {"kamailio_reload_delta = 0\nkamailio_reload_delta = 0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:2: kamailio_reload_delta is set twice"},
      {"\n\nproxy_interface =\n",
       "/etc/zarn-lxc/zarn-lxc.conf:3: proxy_interface is not an "
       "interface name: 1 to 15 characters without blanks, \"/\" or "
       "\":\""},
      {"proxy_interface = a-very-long-name0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: proxy_interface is not an interface name: 1 to 15 "
       "characters without blanks, \"/\" or \":\""},
      {"proxy_interface = ../eth0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: proxy_interface is not an interface name: 1 to 15 "
       "characters without blanks, \"/\" or \":\""},
      {"storage_pool = data size=1GiB\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: storage_pool is not a storage pool name: letters, digits, "
       "\"-\", \"_\" and \".\", not beginning with \"-\" or \".\""},
      {"storage_pool = -data\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: storage_pool is not a storage pool name: letters, digits, "
       "\"-\", \"_\" and \".\", not beginning with \"-\" or \".\""},
      {"lxd_client = lxd\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: lxd_client is not a client the tool runs: lxc (LXD's) or "
       "incus (Incus's)"},
      {"# moved\nlxd_client = /usr/bin/incus\n",
       "/etc/zarn-lxc/zarn-lxc.conf:2: lxd_client is not a client the tool runs: lxc (LXD's) or "
       "incus (Incus's)"},
      {"lxd_client = Incus\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: lxd_client is not a client the tool runs: lxc (LXD's) or "
       "incus (Incus's)"},
      {"lxd_client = lxc incus\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: lxd_client is not a client the tool runs: lxc (LXD's) or "
       "incus (Incus's)"},
      {"lxd_client =\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: lxd_client is not a client the tool runs: lxc (LXD's) or "
       "incus (Incus's)"},
      {"lxd_client = incus\nlxd_client = incus\n",
       "/etc/zarn-lxc/zarn-lxc.conf:2: lxd_client is set twice"},
      {"storage_pool = a\nstorage_pool = b\n",
       "/etc/zarn-lxc/zarn-lxc.conf:2: storage_pool is set twice"},
      // A comment takes the rest of the line, whatever it holds.
      {"proxy_interface = # lxdbr0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: proxy_interface is not an interface name: 1 to 15 "
       "characters without blanks, \"/\" or \":\""},
      {"proxy_interface # = lxdbr0\n", "/etc/zarn-lxc/zarn-lxc.conf:1: expected \"key = value\""},
      {"storage_pool = da ta # two words\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: storage_pool is not a storage pool name: letters, digits, "
       "\"-\", \"_\" and \".\", not beginning with \"-\" or \".\""},
      {"storage_pool = a # first\nstorage_pool = a # again\n",
       "/etc/zarn-lxc/zarn-lxc.conf:2: storage_pool is set twice"},
      {"proxy_address = 100.64.90.1000\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: proxy_address is not an IPv4 address"},
      {"fronts = f1 f_2\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: fronts is not a list of front names: host names of "
       "letters, digits, \"-\" and \".\""},
      {"fronts = f1 f2 f1\n", "/etc/zarn-lxc/zarn-lxc.conf:1: fronts names f1 twice"},
      {"fronts =\n", "/etc/zarn-lxc/zarn-lxc.conf:1: fronts names no front"},
      {"database_nodes = 10.0.0.1:0\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_nodes is not a list of database nodes: HOST or "
       "HOST:PORT, each HOST an IPv4 address or a host name"},
      {"database_nodes = 10.0.0.1:65536\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_nodes is not a list of database nodes: HOST or "
       "HOST:PORT, each HOST an IPv4 address or a host name"},
      {"database_nodes = n1;rm\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_nodes is not a list of database nodes: HOST or "
       "HOST:PORT, each HOST an IPv4 address or a host name"},
      {"database_nodes = n1 n1:3306\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_nodes names n1:3306 twice"},
      // A node list is no use without the login that reaches it.
      {"database_nodes = n1 n2 n3\ndatabase_user = zarn\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_nodes needs database_user and "
       "database_password_file"},
      {"database_user = za rn\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_user is not a database user name: 1 to 80 "
       "characters without blanks"},
      {"database_password_file = etc/password\n",
       "/etc/zarn-lxc/zarn-lxc.conf:1: database_password_file is not an absolute path"},
  };
  for (const auto& [text, message] : cases) {
    auto settings = ParseSettings(text, kFile);
    // A text that is accepted has no error to compare, so the test ends here and the remaining
    // cases are not run.
    ASSERT_FALSE(settings) << text;
    EXPECT_EQ(settings.error().message, message);
  }
}

// The example settings the package installs: every key it shows, once its
// line is no comment, is taken as written.
TEST(ParseSettings, ThePackagesExampleTakesEveryKeyItShows) {
  // ZARN_SOURCE_DIR must be defined by the build as a string literal; the file is read from the
  // source tree, not from an installed package.
  std::ifstream file(std::string(ZARN_SOURCE_DIR) + "/packaging/zarn-lxc.conf");
  std::stringstream example;
  example << file.rdbuf();
  // A file that cannot be opened leaves the stream empty, and an empty text parses without error.
  // Stopping here shows the real cause instead of wrong values further down.
  ASSERT_FALSE(example.str().empty());
  // Removes the "#" only where a key follows it directly and " = " comes after: "#fronts = f1 f2"
  // becomes a setting, while prose that begins with "# " stays a comment. The multiline flag lets
  // "^" match at the start of each line. A key shown without blanks around its "=" would stay
  // commented out and go untested.
  const std::string set =
      std::regex_replace(example.str(), std::regex("^#([a-z_]+ = )", std::regex::multiline), "$1");
  // With all keys active at once, the example must not show a key twice, and database nodes in it
  // need both login keys beside them.
  auto settings = ParseSettings(set, "zarn-lxc.conf");
  ASSERT_TRUE(settings) << settings.error().message;
  // These three values differ from the defaults (no client, 0 and an empty list), so they also
  // prove that the replacement above really turned comments into settings.
  EXPECT_EQ(settings->lxd_client, LxdClient::kLxc);
  EXPECT_EQ(settings->limits_processes, 2000);
  EXPECT_EQ(settings->fronts, (std::vector<std::string>{"f1", "f2"}));
}

}  // namespace
}  // namespace zarn
