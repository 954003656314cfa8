// A private Apache for tests, on a copy of the host's /etc/apache2: it
// listens on ports 80 and 443 of one address only, keeps its run, lock and
// log files inside the copy, has the modules a tenant site needs and a
// self-signed certificate for FQDN and *.FQDN where the sites look for it.
// Its enabled sites are Debian's default site on port 80 and the default
// HTTPS site a host needs (scripts/000-default-https.conf); the host's own
// tenant sites are left out of the copy.
// It runs in the network namespace of the test process, so it can reach
// whatever that namespace reaches (a real LXD bridge, say); give the test a
// namespace of its own so that its ports cannot meet the host's Apache. The Sandbox it
// is given sees the copy at /etc/apache2, private records of the site tools,
// the FQDN, and a systemctl that reloads this Apache as Debian's unit does.
//
//   Sandbox box;
//   ApacheServer apache(box, RandomLoopbackAddress(), "pbx.example.net");
//   if (std::string problem = apache.Start(); !problem.empty()) { skip }
//   box.Run({"httpcfg", "gen", "web1", "10.0.3.15"}); ...
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/sandbox.h"

namespace zarn::testing {

class ApacheServer {
 public:
  ApacheServer(Sandbox& sandbox, std::string address, std::string fqdn);
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  // Empty when Apache runs; otherwise what is missing or failed.
  std::string Start();
  void Stop();

  // The configuration copy on the host.
  const std::string& conf() const { return conf_; }
  const std::string& address() const { return address_; }
  std::string ErrorLog() const { return conf_ + "/log/error.log"; }
  // How often Apache has (re)read its configuration.
  int Generations() const;
  // Waits up to ten seconds until it has read it more often than `generation`.
  bool WaitForGeneration(int generation) const;

  // "" when `apache2ctl configtest` passes; otherwise what it said.
  std::string ConfigTest() const;
  // "CODE REDIRECT" of a plain HTTP request for HOST (sent to this Apache).
  std::string HttpAnswer(const std::string& host, const std::string& path) const;
  // The body of an HTTPS request for HOST, its certificate checked against
  // the test certificate; a failure as "[curl's error]".
  std::string HttpsBody(const std::string& host, const std::string& path) const;
  // "CODE BODY" of an HTTPS request for "/" of HOST, or of this Apache's
  // bare address when HOST is empty (no name sent, no certificate check).
  std::string HttpsAnswer(const std::string& host) const;

 private:
  std::string MakeConfiguration();

  Sandbox& sandbox_;
  std::string address_;
  std::string fqdn_;
  std::string conf_;
  bool started_ = false;
};

}  // namespace zarn::testing
