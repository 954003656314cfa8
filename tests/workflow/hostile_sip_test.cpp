// What a tenant's root user can make the shared services do, against the
// real services (tests/workflow/tier.h): two tenants A and B launched by the
// tool, A hostile. Kamailio takes a request from the tenant network only
// from a registered tenant address and only with a From domain of that
// tenant's own; it drops what a tenant asserts of its caller's identity; it
// holds each tenant address to a bounded rate. The tier's namespace, which
// plays the host, answers a tenant only for SIP, DHCP and DNS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/tenant_probes.h"
#include "tests/workflow/tier.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kA = kPrefix + "sip-a";
const std::string kB = kPrefix + "sip-b";
const std::string kStray = kPrefix + "sip-stray";
const std::string kDomainA = kA + "." + kFqdn;
const std::string kDomainB = kB + "." + kFqdn;

// A SIP sender a tenant's root user could write (Perl's base modules, as
// the image has them): sends COUNT requests METHOD URI over UDP to TARGET
// (port 5060 unless given), From and P-Asserted-Identity and
// P-Preferred-Identity of FROM-DOMAIN, at most one every INTERVAL seconds,
// and waits up to 3 s for the last answers. With one request it prints the
// status line of its final reply or "no answer"; with more, "answered N of
// COUNT".
const char kSender[] = R"(#!/usr/bin/perl
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;

my ($target, $method, $uri, $from, $call_id, $count, $interval) = @ARGV;
$count //= 1;
$interval //= 0;
my ($host, $port) = split /:/, $target, 2;
$port //= 5060;
my $socket = IO::Socket::INET->new(PeerAddr => $host, PeerPort => $port, Proto => 'udp')
  or die "sip-claim: $host:$port: $!\n";
my ($local, $local_port) = ($socket->sockhost, $socket->sockport);
my $select = IO::Select->new($socket);
my (%final, $first);
my $read = sub {
  my ($wait) = @_;
  while ($select->can_read($wait)) {
    my $reply;
    defined $socket->recv($reply, 65535) or return;
    next unless $reply =~ m{^(SIP/2\.0 ([1-6]\d\d)[^\r\n]*)};
    next if $2 < 200;
    my ($line) = $1;
    my ($id) = $reply =~ m{\r\nCall-ID:\s*(\S+)}i;
    $first //= $line;
    $final{$id} //= $line;
    $wait = 0;
  }
};
for my $i (1 .. $count) {
  my $id = $count > 1 ? "$call_id-$i" : $call_id;
  my $request = "$method $uri SIP/2.0\r\n"
    . "Via: SIP/2.0/UDP $local:$local_port;rport;branch=z9hG4bK$id\r\n"
    . "Max-Forwards: 70\r\n"
    . "From: <sip:boss\@$from>;tag=$i\r\n"
    . "To: <$uri>\r\n"
    . "Call-ID: $id\r\n"
    . "CSeq: 1 $method\r\n"
    . "P-Asserted-Identity: <sip:boss\@$from>\r\n"
    . "P-Preferred-Identity: <sip:boss\@$from>\r\n"
    . "Contact: <sip:boss\@$local:$local_port>\r\n"
    . "Content-Length: 0\r\n\r\n";
  $socket->send($request);
  $read->($interval);
}
$read->(3) if $count > 1 || !defined $first;
if ($count == 1) {
  print defined $first ? "$first\n" : "no answer\n";
} else {
  printf "answered %d of %d\n", scalar(keys %final), $count;
}
)";
const char kSenderPath[] = "/usr/local/bin/sip-claim";

// Pushes the sender into a container.
void PushSender(const std::string& box_dir, const std::string& name) {
  const std::string local = box_dir + "/sip-claim";
  Spit(local, kSender);
  auto pushed = Lxc({"file", "push", "--mode", "0755", local, name + kSenderPath});
  ASSERT_TRUE(pushed.status) << Output(pushed);
}

// One run of the sender inside `name`; its line.
std::string Claim(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words{"exec", name, "--", kSenderPath};
  words.insert(words.end(), args.begin(), args.end());
  return Output(Lxc(words));
}

// A TCP connection from inside `name` to address:port, with a 3 s time-out:
// "connected", "refused" (something answered: the port is reachable, no one
// listens) or "timed out" (nothing came back).
std::string ConnectFrom(const std::string& name, const std::string& address, int port) {
  const std::string script =
      "my $s = IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1], Proto => 'tcp', "
      "Timeout => 3); print $s ? 'connected' : ($! =~ /refused/i ? 'refused' : 'timed-out'), "
      "qq{\\n}";
  return FirstWord(Output(Lxc({"exec", name, "--", "perl", "-MIO::Socket::INET", "-e", script,
                               address, std::to_string(port)})));
}

// A TCP socket listening on address:port in the tier's namespace.
class Listener {
 public:
  Listener(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return listening_; }
  // Whether a connection has come in.
  bool Accepted() const {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return false;
    }
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

bool Eventually(int seconds, const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

TEST_F(TenantLifecycle, ATenantSpeaksOnlyForItselfAtABoundedRateAndReachesTheHostOnlyForSip) {
  // The cases end at their first failed assertion; the containers go in
  // any case, so that no later case finds them.
  auto cases = [&] {
    for (const auto& name : {kA, kB}) {
      RunOutput launch = Tool({"launch", kImage, name, "--mem", "512MB", "--hd", "2GiB"}, true);
      ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
      ASSERT_TRUE(WaitForSipPort(name)) << name;
      PushSender(box_->dir(), name);
    }
    const std::string address_a = Address(kA);
    ASSERT_FALSE(address_a.empty());
    // A container on the tenant network that the tool never registered.
    auto stray = Lxc({"launch", kImage, kStray});
    ASSERT_TRUE(stray.status) << Output(stray);
    ASSERT_TRUE(Eventually(30, [] { return !Address(kStray).empty(); }));
    PushSender(box_->dir(), kStray);
    const std::string proxy = ProxyAddress();

    // ---- who may claim what
    struct Case {
      const char* what;
      std::string from_container;
      std::string uri;
      std::string from_domain;
      std::string reply;     // the start of the final reply
      std::string receiver;  // who gets the request ("" nobody)
    };
    const std::string forbidden = "SIP/2.0 403 From domain is not the tenant's own";
    const Case claims[] = {
        {"A claims B's domain calling B", kA, "sip:" + kDomainB, kDomainB, forbidden, ""},
        {"A claims B's domain calling A", kA, "sip:" + kDomainA, kDomainB, forbidden, ""},
        {"A claims B's name calling B", kA, "sip:" + kDomainB, kB, forbidden, ""},
        {"A claims a domain of nobody's", kA, "sip:" + kDomainB, "carrier.example", forbidden, ""},
        {"A as itself calls B", kA, "sip:" + kDomainB, kDomainA, "SIP/2.0 200 OK", kB},
        {"A by its own address calls B", kA, "sip:" + kDomainB, address_a, "SIP/2.0 200 OK", kB},
        {"B as itself calls A", kB, "sip:" + kDomainA, kDomainB, "SIP/2.0 200 OK", kA},
        {"an unregistered container claims A", kStray, "sip:" + kDomainB, kDomainA,
         "SIP/2.0 403 Not a registered tenant address", ""},
    };
    int n = 0;
    for (const auto& c : claims) {
      SCOPED_TRACE(c.what);
      const std::string call_id = "hostile-" + std::to_string(++n);
      EXPECT_THAT(Claim(c.from_container, {proxy, "INVITE", c.uri, c.from_domain, call_id}),
                  StartsWith(c.reply));
      for (const auto& tenant : {kA, kB}) {
        const std::string arrived = ArrivedAt(tenant, call_id);
        if (tenant == c.receiver) {
          EXPECT_THAT(arrived, StartsWith(ForwardedByKamailio("INVITE", c.uri)));
          // What the tenant asserted of its caller does not reach the callee.
          EXPECT_THAT(arrived, Not(HasSubstr("P-Asserted-Identity")));
          EXPECT_THAT(arrived, Not(HasSubstr("P-Preferred-Identity")));
          EXPECT_THAT(arrived, HasSubstr("From: <sip:boss@" + c.from_domain + ">"));
        } else {
          EXPECT_THAT(arrived, StartsWith("nothing with Call-ID ")) << tenant;
        }
      }
    }
    // A carrier's request keeps its identity headers: only tenants lose them.
    const std::string carrier = services().sip_host() + ":" + std::to_string(services().sip_port());
    auto from_carrier = RunProcess("/usr/bin/perl",
                                   {box_->dir() + "/sip-claim", carrier, "INVITE",
                                    "sip:" + kDomainB, "carrier.example", "carrier-1"},
                                   Capture::kStdout);
    EXPECT_THAT(from_carrier.output, StartsWith("SIP/2.0 200 OK"));
    EXPECT_THAT(ArrivedAt(kB, "carrier-1"),
                HasSubstr("P-Asserted-Identity: <sip:boss@carrier.example>"));

    // ---- A floods the proxy: 1,500 requests to its own domain at up to 300 a
    // second, about 5 s. Pike blocks A within the first 2 s (from 60 requests
    // in 2 s on), so most go unanswered; B's calls, from its container and
    // from a carrier, go through meanwhile.
    auto flood = std::async(std::launch::async, [&] {
      return Claim(kA, {proxy, "OPTIONS", "sip:" + kDomainA, kDomainA, "flood", "1500", "0.0033"});
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Claim(kA, {proxy, "OPTIONS", "sip:" + kDomainA, kDomainA, "during-a"}),
              "no answer\n");
    EXPECT_THAT(Claim(kB, {proxy, "INVITE", "sip:" + kDomainA, kDomainB, "during-b"}),
                StartsWith("SIP/2.0 200 OK"));
    EXPECT_EQ(SipToKamailio("INVITE", "sip:" + kDomainB, "during-carrier"), "SIP/2.0 200 OK\n");
    const std::string flooded = flood.get();
    std::smatch counted;
    ASSERT_TRUE(std::regex_match(flooded, counted, std::regex("answered ([0-9]+) of 1500\n")))
        << flooded;
    EXPECT_LT(std::stoi(counted[1]), 500) << flooded;
    EXPECT_THAT(ArrivedAt(kB, "during-carrier"),
                StartsWith(ForwardedByKamailio("INVITE", "sip:" + kDomainB)));
    // A bounded rate, not a ban: once A slows down it is answered again.
    EXPECT_TRUE(Eventually(20, [&] {
      return Claim(kA, {proxy, "OPTIONS", "sip:" + kDomainA, kDomainA, "after-flood"}) ==
             "SIP/2.0 200 OK\n";
    }));

    // ---- the host answers A only for SIP, DHCP and DNS: a port that listens
    // on the host's address is not reachable from A (its packets are
    // dropped: no refusal comes back), while SIP's and DNS's TCP ports, where
    // nothing listens in the tier, are reached and refuse.
    Listener web(proxy, 18080);
    ASSERT_TRUE(web.listening());
    EXPECT_EQ(ConnectFrom(kA, proxy, 18080), "timed-out");
    EXPECT_FALSE(web.Accepted());
    EXPECT_EQ(ConnectFrom(kA, proxy, 5060), "refused");
    EXPECT_EQ(ConnectFrom(kA, proxy, 53), "refused");
  };
  cases();
  Lxc({"delete", "--force", kStray});
  for (const auto& name : {kA, kB}) {
    Tool({"delete", name}, true);
  }
}

}  // namespace
}  // namespace zarn::testing
