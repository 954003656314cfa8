#include "common/util/hosts.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(RenameHostInHosts, OnlyTheTenantsOwnNames) {
  struct Case {
    std::string old_name, new_name, in, out;
  } cases[] = {
      {"web1", "web2", "127.0.1.1\tweb1\n", "127.0.1.1\tweb2\n"},
      {"web1", "web2", "127.0.1.1 web1.pbx.example.net web1\n",
       "127.0.1.1 web2.pbx.example.net web2\n"},
      {"lo", "x", "127.0.0.1 localhost lo-backup lo lo.pbx.net\n",
       "127.0.0.1 localhost lo-backup x x.pbx.net\n"},
      {"web1", "web2", "127.0.0.1 web10 aweb1 web1x\n", "127.0.0.1 web10 aweb1 web1x\n"},
      // Comments, blank runs, a missing final newline and CRLF stay as they were.
      {"web1", "w", "# web1 here\n127.0.1.1  web1  # web1\r\n::1 ip6-localhost web1",
       "# web1 here\n127.0.1.1  w  # web1\r\n::1 ip6-localhost w"},
      // The address column is never a host name.
      {"fe80", "x", "fe80 fe80\n", "fe80 x\n"},
      {"absent", "x", "127.0.0.1 localhost\n\n", "127.0.0.1 localhost\n\n"},
      {"web1", "web2", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenameHostInHosts(c.in, c.old_name, c.new_name), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zarn
