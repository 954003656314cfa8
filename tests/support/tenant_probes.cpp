/*
 * Runs the container client, perl and curl as child processes and turns their results into strings
 * or booleans a test can compare. The client path is shared by the whole program: UseClient sets
 * it and Lxc reads it on each call, so ArrivedAt and WaitForSipPort follow it too. Output folds a
 * failure into the text, so a failed command shows up in the compared string.
 */
#include "tests/support/tenant_probes.h"

#include <unistd.h>

#include <sstream>

#include "tests/support/kamailio_services.h"

namespace zarn::testing {
namespace {

std::string& ClientProgram() {
  static std::string program = "/usr/bin/lxc";
  return program;
}

}  // namespace

void UseClient(const std::string& program) {
  ClientProgram() = program;
}

const std::string& Client() {
  return ClientProgram();
}

ProcessResult Lxc(const std::vector<std::string>& args) {
  return RunProcess(Client(), args, Capture::kCombined);
}

std::string Output(const ProcessResult& run) {
  return run.status ? run.output : run.output + "[" + run.status.error().message + "]";
}

std::string FirstWord(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  words >> word;
  return word;
}

std::string SipToKamailio(const std::string& method, const std::string& uri,
                          const std::string& call_id) {
  auto& services = *KamailioServices::Get();
  return Output(
      RunProcess("perl",
                 {kSipSend, services.sip_host() + ":" + std::to_string(services.sip_port()), method,
                  uri, call_id},
                 Capture::kCombined));
}

std::string ArrivedAt(const std::string& name, const std::string& call_id) {
  std::string log = Output(Lxc({"exec", name, "--", "cat", kSipLog}));
  // The line end is part of the search, so looking for call b1 does not stop at b1-domain.
  size_t at = log.find("Call-ID: " + call_id + "\r\n");
  if (at == std::string::npos) {
    return "nothing with Call-ID " + call_id + " in:\n" + log;
  }
  // Entries are separated by a line holding "--", whose 4 characters are skipped. The first entry
  // has no separator before it and starts at 0; for the last one find gives npos, and substr stops
  // at the end of the log.
  size_t begin = log.rfind("\n--\n", at);
  begin = begin == std::string::npos ? 0 : begin + 4;
  return log.substr(begin, log.find("\n--\n", at) - begin);
}

bool WaitForSipPort(const std::string& name) {
  for (int i = 0; i < 150; ++i) {
    if (Lxc({"exec", name, "--", "systemctl", "is-active", "--quiet", "sip-sink"}).status) {
      return true;
    }
    ::usleep(100'000);
  }
  return false;
}

std::string ForwardedFrom(const std::string& proxy, const std::string& method,
                          const std::string& uri) {
  return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + proxy + ";branch=";
}

std::string WebPage(const std::string& name) {
  return "PBX web interface of " + name + "\n";
}

bool WaitForWebPage(const std::string& name, const std::string& address) {
  for (int i = 0; i < 150; ++i) {
    // The whole body must match, so another site's page does not end the wait. A try may take
    // curl's 2 s on top of the 100 ms pause.
    if (RunProcess("curl", {"-s", "--max-time", "2", "http://" + address + "/"}, Capture::kStdout)
            .output == WebPage(name)) {
      return true;
    }
    ::usleep(100'000);
  }
  return false;
}

}  // namespace zarn::testing
