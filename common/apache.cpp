#include "common/apache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "common/common.h"
#include "common/host/audit.h"
#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/run_state.h"
#include "common/host/system.h"
#include "common/util/file.h"
#include "common/util/hosts.h"
#include "common/util/lock_file.h"

namespace zarn {
namespace {

// printf-style: %s are the tenant domain twice, then the container address
// four times; %% is one percent sign.
constexpr char kSiteTemplate[] =
    "\n"
    "<VirtualHost *:80>\n"
    "\tServerName %s\n"
    "\tRewriteEngine On\n"
    "\tRewriteCond %%{HTTPS} !=on\n"
    "\tRewriteRule ^(.*) https://%%{SERVER_NAME}$1 [R,L,QSA]\n"
    "</VirtualHost>\n"
    "\n"
    "<VirtualHost *:443>\n"
    "\tServerName %s\n"
    "\tRewriteEngine On\n"
    "\tProxyPreserveHost       On\n"
    "\tProxyPass               \"/amiserv/ws\"  \"ws://%s:20000\"\n"
    "\tProxyPassReverse        \"/amiserv/ws\"  \"ws://%s:20000\"\n"
    "\tProxyPass               \"/\"            \"http://%s/\"\n"
    "\tProxyPassReverse        \"/\"            \"http://%s/\"\n"
    "\tSSLEngine on\n"
    "\tSSLCertificateFile /etc/apache2/certs/pbx_cert.crt\n"
    "\tSSLCertificateKeyFile /etc/apache2/certs/pbx_key.key\n"
    "</VirtualHost>\n";
static_assert(sizeof kSiteTemplate - 1 == 586);

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// One line (without its end) with the domain changed, if it is a ServerName
// or ServerAlias line: every value that is the old name, or begins with the
// old name and a dot, gets the new name in its place.
std::string RenameInLine(std::string_view line, std::string_view old_name,
                         std::string_view new_name) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) {
    ++i;
  }
  size_t directive_end = i;
  while (directive_end < line.size() && !IsBlank(line[directive_end])) {
    ++directive_end;
  }
  std::string_view directive = line.substr(i, directive_end - i);
  if (directive != "ServerName" && directive != "ServerAlias") {
    return std::string(line);
  }
  std::string out(line.substr(0, directive_end));
  out += RenameHostWords(line.substr(directive_end), 0, old_name, new_name);
  return out;
}

}  // namespace

std::string SiteContent(const std::string& domain, const std::string& ip) {
  return fmt::sprintf(kSiteTemplate, domain, domain, ip, ip, ip, ip);
}

std::optional<std::string> SiteAddress(std::string_view content, const std::string& domain) {
  constexpr std::string_view kBefore = "\"http://";
  const size_t at = content.find(kBefore);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t begin = at + kBefore.size();
  const size_t end = content.find('/', begin);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string ip(content.substr(begin, end - begin));
  if (!IPv4Val(ip) || SiteContent(domain, ip) != content) {
    return std::nullopt;
  }
  return ip;
}

std::string RenameSiteDomain(std::string_view content, std::string_view old_name,
                             std::string_view new_name) {
  std::string out;
  out.reserve(content.size() + 16);
  while (!content.empty()) {
    size_t end = content.find('\n');
    size_t next = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(0, next);
    std::string_view ending;
    // Keep "\r\n" and "\n" line ends as they are.
    size_t body = line.size();
    while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) {
      --body;
    }
    ending = line.substr(body);
    out += RenameInLine(line.substr(0, body), old_name, new_name);
    out += ending;
    content.remove_prefix(next);
  }
  return out;
}

std::string SiteDirectory::FileName(const std::string& name) {
  return "container-" + name + ".conf";
}

std::string SiteDirectory::Path(const std::string& name) const {
  return dir_ + "/" + FileName(name);
}

Status SiteDirectory::Add(const std::string& name, const std::string& ip) const {
  TRY_ASSIGN(auto fqdn, GetFQDN());
  TRY(ReplaceFile(Path(name), SiteContent(name + "." + fqdn, ip), {.mode = 0644}));
  if (!runCommandQuiet(kA2ensitePath, {FileName(name)})) {
    return fail("failed to enable Apache site");
  }
  return {};
}

void SiteDirectory::Delete(const std::string& name) const {
  // Both steps are best effort: a site that is already disabled or gone is
  // what the caller wants.
  (void)runCommandQuiet(kA2dissitePath, {FileName(name)});
  ::unlink(Path(name).c_str());
}

Status SiteDirectory::Rename(const std::string& old_name, const std::string& new_name) const {
  std::string old_path = Path(old_name);
  std::string new_path = Path(new_name);
  struct stat st {};
  if (::stat(old_path.c_str(), &st) != 0 && errno == ENOENT) {
    Progress(fmt::format("I: Apache vhost {} doesn't exist", FileName(old_name)));
    return {};
  }
  (void)runCommandQuiet(kA2dissitePath, {FileName(old_name)});
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    return std::unexpected(PathError("rename", old_path + " " + new_path, errno));
  }

  auto content = ReadFile(new_path);
  if (!content) {
    return fail("failed to change vhost file content");
  }
  std::string edited = RenameSiteDomain(*content, old_name, new_name);
  // The edit keeps the file's mode and owner, as an in-place edit would.
  if (edited != *content && !ReplaceFile(new_path, edited, {})) {
    return fail("failed to change vhost file content");
  }

  if (!runCommandQuiet(kA2ensitePath, {FileName(new_name)})) {
    return fail("failed to enable Apache site");
  }
  return {};
}

namespace {

// Every site change has a note of its own, made before the change and held
// (its file locked) while the change is made; it goes once Apache has
// reloaded after the change, so that a run that stopped in between (killed,
// or failed on a later step) leaves a trace that "check" sees. A reload
// clears the notes it found, before it began, of changes no longer being
// made (done, or left by a killed run), and never one that a concurrent run
// holds or made while it reloaded: that change may not be in this reload.
// Best effort: a note that cannot be made does not stop the change.
class PendingNote {
 public:
  static std::optional<PendingNote> Make() {
    if (!MakeDirectories(RunDirectory(), 0755)) {
      return std::nullopt;
    }
    const std::string path = ApacheReloadPendingPath() + "." + RandomDigits();
    auto file = LockFile::Acquire(path, std::chrono::milliseconds::zero());
    if (!file) {
      return std::nullopt;
    }
    return PendingNote(std::move(*file));
  }

 private:
  explicit PendingNote(LockFile file) : file_(std::move(file)) {}
  LockFile file_;  // released once the change is made: the note stays
};

// The notes of changes no longer being made; the single note file of an
// older version of the tool counts as one.
std::vector<std::string> SettledNotes() {
  namespace fs = std::filesystem;
  const std::string single = ApacheReloadPendingPath();
  const std::string prefix = fs::path(single).filename().string() + ".";
  std::vector<std::string> notes;
  if (::access(single.c_str(), F_OK) == 0) {
    notes.push_back(single);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(RunDirectory(), error)) {
    if (!entry.path().filename().string().starts_with(prefix)) {
      continue;
    }
    auto held = LockFile::IsHeld(entry.path().string());
    if (held && !*held) {
      notes.push_back(entry.path().string());
    }
  }
  return notes;
}

}  // namespace

Status AddContainerVhost(const std::string& name, const std::string& ip) {
  NoteSiteChange(name);
  const auto note = PendingNote::Make();
  return audit::NoteIfDone(SiteDirectory(std::string(kSiteDirectory)).Add(name, ip),
                           "site of " + name + " written");
}

void DeleteContainerVhost(const std::string& name) {
  NoteSiteChange(name);
  const auto note = PendingNote::Make();
  const SiteDirectory sites{std::string(kSiteDirectory)};
  const bool written = ::access(sites.Path(name).c_str(), F_OK) == 0;
  sites.Delete(name);
  if (written) {
    audit::NoteChange("site of " + name + " removed");
  }
}

Status RenameContainerVhost(const std::string& old_name, const std::string& new_name) {
  NoteSiteChange(old_name);
  NoteSiteChange(new_name);
  const auto note = PendingNote::Make();
  return audit::NoteIfDone(SiteDirectory(std::string(kSiteDirectory)).Rename(old_name, new_name),
                           "site of " + old_name + " renamed to " + new_name);
}

SiteState ReadSiteState(const std::string& name) {
  SiteState state{name};
  const SiteDirectory sites{std::string(kSiteDirectory)};
  if (auto content = ReadFile(sites.Path(name))) {
    state.content = std::move(*content);
  }
  const std::string link =
      std::string(kSitesEnabledDirectory) + "/" + SiteDirectory::FileName(name);
  struct stat st {};
  state.enabled = ::lstat(link.c_str(), &st) == 0;
  return state;
}

Status PutSiteState(const SiteState& state) {
  audit::NoteChange("site of " + state.name + " put back");
  NoteSiteChange(state.name);
  const auto note = PendingNote::Make();
  const SiteDirectory sites{std::string(kSiteDirectory)};
  const std::string file = SiteDirectory::FileName(state.name);
  if (!state.content) {
    sites.Delete(state.name);
    return {};
  }
  TRY(ReplaceFile(sites.Path(state.name), *state.content, {.mode = 0644}));
  if (state.enabled) {
    if (!runCommandQuiet(kA2ensitePath, {file})) {
      return fail("failed to enable Apache site");
    }
  } else {
    (void)runCommandQuiet(kA2dissitePath, {file});
  }
  return {};
}

Status ReloadWebServer() {
  NoteApacheReload();
  const std::vector<std::string> notes = SettledNotes();
  TRY(runCommandQuiet(kSystemctlPath, {"reload", "apache2"}));
  for (const std::string& note : notes) {
    ::unlink(note.c_str());
  }
  return {};
}

bool ApacheReloadPending() {
  namespace fs = std::filesystem;
  const std::string single = ApacheReloadPendingPath();
  const std::string prefix = fs::path(single).filename().string() + ".";
  if (::access(single.c_str(), F_OK) == 0) {
    return true;
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(RunDirectory(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace zarn
