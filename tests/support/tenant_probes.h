// Probes of a tenant container made from the test image, for the tiers
// against the real services (workflow, cluster, incus): the client of LXD or
// Incus, SIP through Kamailio to the image's stand-in SIP port
// (tests/setup/image/), and the stand-in PBX web page. They use whatever
// daemon the client reaches (LXD_DIR, LXD_CONF, INCUS_CONF) and run in the
// caller's network namespace.
#pragma once

#include <string>
#include <vector>

#include "common/util/process.h"

namespace zarn::testing {

// What the image's stand-in SIP port received, inside the container.
inline const std::string kSipLog = "/run/sip-sink.log";
// The SIP probe of the image, run on the host with perl.
inline const std::string kSipSend = std::string(ZARN_SOURCE_DIR) + "/tests/setup/image/sip-send";

// The client program that Lxc() and the probes run: /usr/bin/lxc unless the
// program chose another (the Incus tier: /usr/bin/incus) before its first
// call.
void UseClient(const std::string& program);
const std::string& Client();

// The client with both output streams.
ProcessResult Lxc(const std::vector<std::string>& args);
// A run's output, its failure appended in brackets.
std::string Output(const ProcessResult& run);
std::string FirstWord(const std::string& text);

// Sends one SIP request to the private Kamailio as a carrier would, arriving
// on loopback; the status line of the final reply.
std::string SipToKamailio(const std::string& method, const std::string& uri,
                          const std::string& call_id);
// The first request with this Call-ID that reached the container's SIP
// port, or what the port received instead.
std::string ArrivedAt(const std::string& name, const std::string& call_id);
// Once the container's stand-in SIP port listens (up to 15 s).
bool WaitForSipPort(const std::string& name);
// The start of a request for URI as Kamailio forwards it from its socket at
// `proxy`: its own Via on top.
std::string ForwardedFrom(const std::string& proxy, const std::string& method,
                          const std::string& uri);

// The page the image's stand-in web interface serves, and a wait (up to
// 15 s) until it answers at the container's address.
std::string WebPage(const std::string& name);
bool WaitForWebPage(const std::string& name, const std::string& address);

}  // namespace zarn::testing
