// The shipped Kamailio configuration against requests from the tenant
// network (127.254.0.0/16 in this tier's private network), with tenants
// registered by kamcfg gen and a real Kamailio: a tenant speaks only from
// its registered address and only for its own domains, loses the identity
// headers it sends, and is held to a bounded rate; a carrier is not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/db/tool.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kAddressA = "127.254.0.2";
const std::string kAddressB = "127.254.0.3";
const std::string kStray = "127.254.0.9";  // in the tenant network, nobody's
const std::string kDomainA = "a1.pbx.example.net";
const std::string kDomainB = "b1.pbx.example.net";

// A UDP socket at `source` (any port) that sends requests to the private
// Kamailio with the From domain and identity headers given, and reads the
// final replies.
class Sender {
 public:
  explicit Sender(const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &at.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      socklen_t length = sizeof at;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
      local_ = source + ":" + std::to_string(ntohs(at.sin_port));
    }
  }
  ~Sender() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool ok() const { return !local_.empty(); }

  void Send(const std::string& uri, const std::string& from_domain, const std::string& call_id) {
    const std::string request =
        "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local_ + ";rport;branch=z9hG4bK" +
        call_id + "\r\nMax-Forwards: 70\r\nFrom: <sip:boss@" + from_domain + ">;tag=1\r\nTo: <" +
        uri + ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nP-Asserted-Identity: <sip:boss@" +
        from_domain + ">\r\nP-Preferred-Identity: <sip:boss@" + from_domain +
        ">\r\nContact: <sip:boss@" + local_ + ">\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(KamailioServices::Get()->sip_port()));
    ::inet_pton(AF_INET, KamailioServices::Get()->sip_host().c_str(), &to.sin_addr);
    ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The status line of the next final reply within `milliseconds`, or "".
  std::string FinalReply(int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
        return "";
      }
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      std::string reply(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      if (reply.starts_with("SIP/2.0 ") && reply.size() > 9 && reply[8] >= '2') {
        return reply.substr(0, reply.find('\r'));
      }
    }
  }

 private:
  int fd_ = -1;
  std::string local_;
};

// What reached a tenant's stand-in PBX, each datagram followed by a line
// "--": waits up to `seconds` for the first, then takes what follows within
// a second of the one before.
std::string Drain(SipListener& pbx, int seconds) {
  std::string all;
  for (std::string next = pbx.Receive(seconds); !next.empty(); next = pbx.Receive(1)) {
    all += next + "\n--\n";
  }
  return all;
}

// The first request of `drained` with this Call-ID, or "".
std::string OneRequest(const std::string& drained, const std::string& call_id) {
  size_t at = drained.find("Call-ID: " + call_id + "\r\n");
  if (at == std::string::npos) {
    return "";
  }
  size_t begin = drained.rfind("\n--\n", at);
  begin = begin == std::string::npos ? 0 : begin + 4;
  return drained.substr(begin, drained.find("\n--\n", at) - begin);
}

// The distinct Call-IDs beginning with `prefix` in `drained`.
size_t CallIds(const std::string& drained, const std::string& prefix) {
  std::set<std::string> ids;
  const std::regex id("Call-ID: (" + prefix + "[0-9]+)\r\n");
  for (auto it = std::sregex_iterator(drained.begin(), drained.end(), id);
       it != std::sregex_iterator(); ++it) {
    ids.insert((*it)[1]);
  }
  return ids.size();
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(KamailioTest, ATenantSpeaksOnlyForItselfAndAtABoundedRate) {
  Tool tool(Tool::Kamcmd::kReal);
  SipListener pbx_a(kAddressA, 5060);
  SipListener pbx_b(kAddressB, 5060);
  ASSERT_TRUE(pbx_a.ok() && pbx_b.ok());
  for (const auto& [name, address] : {std::pair{"a1", kAddressA}, std::pair{"b1", kAddressB}}) {
    auto gen = tool.Run({"kamcfg", "gen", name, address});
    ASSERT_EQ(gen.status, 0) << gen.err;
  }

  struct Case {
    const char* what;
    std::string source;
    std::string uri;
    std::string from_domain;
    std::string reply;  // "" when the request is relayed
    SipListener* receiver;
  };
  const std::string not_its_own = "SIP/2.0 403 From domain is not the tenant's own";
  const Case cases[] = {
      {"A claims B's domain calling B", kAddressA, "sip:" + kDomainB, kDomainB, not_its_own,
       nullptr},
      {"A claims B's domain in other letters", kAddressA, "sip:" + kDomainB, "B1.PBX.example.net",
       not_its_own, nullptr},
      {"A claims B's address", kAddressA, "sip:" + kDomainA, kAddressB, not_its_own, nullptr},
      {"A claims a domain of nobody's", kAddressA, "sip:" + kDomainB, "example.com", not_its_own,
       nullptr},
      {"A as itself calls B", kAddressA, "sip:" + kDomainB, kDomainA, "", &pbx_b},
      {"A by its name calls B", kAddressA, "sip:" + kDomainB, "a1", "", &pbx_b},
      {"A by its address calls B", kAddressA, "sip:" + kDomainB, kAddressA, "", &pbx_b},
      {"B as itself calls A", kAddressB, "sip:" + kDomainA, kDomainB, "", &pbx_a},
      {"an address of the tenant network that is nobody's", kStray, "sip:" + kDomainB, kDomainA,
       "SIP/2.0 403 Not a registered tenant address", nullptr},
      // A carrier: not from the tenant network, its headers kept.
      {"a carrier", "127.0.0.1", "sip:" + kDomainB, "carrier.example", "", &pbx_b},
  };
  // The stand-in PBXs never answer, so Kamailio sends a relayed INVITE
  // again now and then: what arrived is told apart by Call-ID.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string call_id = "tenant-" + std::to_string(++n);
    Sender sender(c.source);
    ASSERT_TRUE(sender.ok());
    sender.Send(c.uri, c.from_domain, call_id);
    if (!c.reply.empty()) {
      EXPECT_EQ(sender.FinalReply(3000), c.reply);
    }
    const std::string arrived_a = Drain(pbx_a, c.receiver == &pbx_a ? 3 : 1);
    const std::string arrived_b = Drain(pbx_b, c.receiver == &pbx_b ? 3 : 1);
    for (const auto* pbx : {&pbx_a, &pbx_b}) {
      const std::string& arrived = pbx == &pbx_a ? arrived_a : arrived_b;
      const std::string mine = OneRequest(arrived, call_id);
      if (pbx != c.receiver) {
        EXPECT_EQ(mine, "");
        continue;
      }
      EXPECT_THAT(mine, StartsWith("INVITE " + c.uri + " SIP/2.0\r\n"));
      const bool carrier = c.source == "127.0.0.1";
      EXPECT_EQ(Count(mine, "P-Asserted-Identity: "), carrier ? 1 : 0) << mine;
      EXPECT_EQ(Count(mine, "P-Preferred-Identity: "), carrier ? 1 : 0) << mine;
    }
  }

  // A sends 600 requests for its own domain, about 300 a second: pike lets
  // through at most 3 x 60 in a 2 s unit, so fewer than half reach A's PBX,
  // while B's one request in the middle of it goes through.
  Sender flood(kAddressA);
  Sender other(kAddressB);
  for (int i = 1; i <= 600; ++i) {
    flood.Send("sip:" + kDomainA, kDomainA, "flood-" + std::to_string(i));
    if (i == 300) {
      other.Send("sip:" + kDomainB, kDomainB, "during-flood");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(3300));
  }
  const size_t relayed_flood = CallIds(Drain(pbx_a, 2), "flood-");
  EXPECT_GT(relayed_flood, 0U);
  EXPECT_LT(relayed_flood, 300U);
  EXPECT_THAT(Drain(pbx_b, 2), HasSubstr("Call-ID: during-flood\r\n"));
  // A bounded rate, not a ban: once A is quiet it is relayed again.
  bool relayed = false;
  for (int attempt = 0; attempt < 20 && !relayed; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Sender again(kAddressA);
    again.Send("sip:" + kDomainA, kDomainA, "after-" + std::to_string(attempt));
    relayed = Drain(pbx_a, 1).find("Call-ID: after-") != std::string::npos;
  }
  EXPECT_TRUE(relayed);
}

}  // namespace
}  // namespace zarn::testing
