// Renders the manual page zarn-lxc(8) and the bash completion from the same
// command tree that zarn-lxc parses with, so that neither can drift from the
// help output.
//
//   zarn-lxc-docs man VERSION > zarn-lxc.8
//   zarn-lxc-docs bash-completion > zarn-lxc
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zarn-lxc/list.h"
#include "cmd/zarn-lxc/root.h"

namespace zarn {
namespace {

std::vector<const cli::Command*> Sorted(const cli::Command& command) {
  std::vector<const cli::Command*> children;
  for (const auto& child : command.children) {
    if (!child->hidden) {
      children.push_back(child.get());
    }
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const auto* a, const auto* b) { return a->Name() < b->Name(); });
  return children;
}

// Escapes text for troff: backslashes, and a leading dot or quote.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
    out = "\\&" + out;
  }
  return out;
}

// A help text's paragraphs (parted by a blank line) for the body of a .TP
// entry; roff fills each one's lines.
std::string Paragraphs(const std::string& help) {
  std::string out;
  size_t start = 0;
  while (start <= help.size()) {
    size_t end = help.find("\n\n", start);
    std::string paragraph = help.substr(start, end == std::string::npos ? end : end - start);
    std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
    out += (out.empty() ? "" : ".IP\n") + Roff(paragraph) + "\n";
    if (end == std::string::npos) {
      break;
    }
    start = end + 2;
  }
  return out;
}

// The positions of the positional arguments that name containers.
std::vector<int> ContainerPositions(const cli::Command& command) {
  std::vector<int> positions;
  std::istringstream words(command.use);
  std::string word;
  words >> word;  // the name
  int position = 0;
  std::string pending;
  while (words >> word) {
    if (!pending.empty()) {
      word = pending + " " + word;
      pending.clear();
    }
    if (word.starts_with("<") && !word.ends_with(">")) {
      pending = word;  // "<new name>"
      continue;
    }
    if (word == "[flags]") {
      continue;
    }
    if (word == "<container>") {
      positions.push_back(position);
    }
    if (word == "[<container>") {
      positions.push_back(-1);  // any number of containers from here on
      break;
    }
    ++position;
  }
  return positions;
}

void Man(const cli::Command& root, const std::string& version) {
  std::cout
      << ".TH ZARN\\-LXC 8 \"\" \"zarn-lxc " << version
      << "\" \"System Administration\"\n"
         ".SH NAME\nzarn\\-lxc \\- "
      << Roff(root.short_help)
      << "\n.SH SYNOPSIS\n.B zarn\\-lxc\n.I command\n[\\fIargument\\fR ...] "
         "[\\fIflags\\fR]\n"
         ".SH DESCRIPTION\n"
         "\\fBzarn\\-lxc\\fR administers one host of a multi\\-tenant PBX service. Every "
         "tenant's PBX runs in its own LXD (or Incus) container; the host's shared services are a "
         "Kamailio SIP proxy with its routing data in the MariaDB database \\fBkamailio\\fR, "
         "an Apache HTTPS reverse proxy, and the LXD bridge \\fBlxdbr0\\fR. The tool creates, "
         "starts, stops, resizes, renames and deletes tenant containers and keeps each "
         "tenant's entries in the shared services in step. It runs as root, one command per "
         "run; progress lines beginning \"I: \" go to standard output, an error to standard "
         "error.\n"
         ".PP\n"
         "The tool runs LXD's client \\fBlxc\\fR or Incus's \\fBincus\\fR, as the setting "
         "\\fBlxd_client\\fR says; the two take the same calls but for a snapshot and its "
         "deletion, which the tool makes in the client's own form.\n"
         ".PP\n"
         "The containers may also run on the members of an LXD cluster: the tool then runs "
         "on a front host with Kamailio, MariaDB and Apache, its client points at "
         "the cluster, and the members' containers share one network with the front. "
         "\\fBinit\\fR and \\fBlaunch\\fR place a container with \\fB\\-\\-target\\fR, "
         "\\fBmove\\fR and \\fBdrain\\fR move tenants between members, and \\fBlist\\fR and "
         "\\fBcheck\\fR show each tenant's member.\n"
         ".SH COMMANDS\n";
  auto emit = [&](auto& self, const cli::Command& command) -> void {
    for (const auto* child : Sorted(command)) {
      if (child->children.empty()) {
        std::string path = child->parent->Path().substr(root.Name().size());
        std::string words = path.empty() ? child->use : path.substr(1) + " " + child->use;
        std::cout << ".TP\n.B " << Roff(words) << "\n"
                  << Paragraphs(child->long_help.empty() ? child->short_help : child->long_help);
        if (!child->aliases.empty()) {
          std::cout << ".br\nAliases:";
          for (const auto& alias : child->aliases) {
            std::cout << " \\fB" << Roff(alias) << "\\fR";
          }
          std::cout << "\n";
        }
        for (const auto& option : child->options) {
          std::cout << ".br\n\\fB\\-\\-" << Roff(option.name) << "\\fR"
                    << (option.is_switch ? "" : " \\fIstring\\fR") << ": " << Roff(option.help)
                    << "\n";
        }
      } else {
        self(self, *child);
      }
    }
  };
  emit(emit, root);
  std::cout << ".SH LIST OUTPUT\n\\fBlist \\-\\-format json\\fR writes an array with one object "
               "per tenant, sorted by name; every object has these keys, in this order (the "
               "\\fBcsv\\fR format's header names the same columns):\n";
  for (const auto& [key, meaning] : kListKeys) {
    std::cout << ".TP\n.B " << Roff(std::string(key)) << "\n" << Roff(std::string(meaning)) << "\n";
  }
  std::cout << ".SH BACKUPS\n"
               "\\fBbackup\\fR writes one file, a tar archive of three members: "
               "\\fBmanifest.json\\fR (the tenant's name, the host's FQDN, its address, did, "
               "Kamailio rows and DID rules with every column of them, limits, whether its site "
               "was enabled, the tool's "
               "version, the format version and the time), \\fBcontainer.tar.gz\\fR (LXD's "
               "export, byte for byte) and \\fBSHA256SUMS\\fR (the checksums that "
               "\\fBrestore\\fR verifies; \\fBsha256sum \\-c\\fR checks them too). The "
               "file has mode 0600: the PBX's secrets are inside. It is written through a "
               "temporary file beside it, as is LXD's export before it is copied in, so the "
               "directory needs room for twice the export for a moment.\n"
               ".PP\nA tenant is exported from a copy of an LXD snapshot, so a running one "
               "keeps running (\\fBzarn\\-backup\\-\\fR and nine digits; the copy carries the "
               "tenant container's \\fBvolatile.uuid\\fR in \\fBuser.zarn\\-lxc.backup\\-of\\fR). "
               "The tenant's lock is held while its records are read and the snapshot is "
               "taken, not during the export, so other runs on the tenant go ahead; the copy "
               "and the snapshot are deleted afterwards by that identity, whatever name the "
               "tenant has by then. What an interrupted backup leaves is a finding of "
               "\\fBcheck\\fR, and \\fBcheck \\-\\-fix\\fR deletes it, never while that backup "
               "still runs. The copy holds the file system as it was at one instant, as after a "
               "power loss: a database with a journal comes back at the last transaction it "
               "had committed at that instant when the restored PBX starts; what was being "
               "written then is lost. Measured with MariaDB 10.11 taking transactions "
               "throughout the backup: InnoDB's crash recovery ran at the first start, and the "
               "database held whole transactions only, every one acknowledged before the "
               "snapshot began. Stop the tenant first for a backup of a PBX at rest.\n"
               ".PP\n\\fBrestore\\fR checks the whole file before it changes anything and "
               "refuses a name that LXD lists or that Kamailio's database holds. The checksums "
               "travel inside the file: they prove that it is whole (nothing was damaged on "
               "the way), not who made it; an edited file with its sums made anew passes "
               "them. So the export's own LXD "
               "configuration, from which LXD's import recreates the instance, is judged as "
               "LXD imported it, before the container first "
               "starts: only what a tenant container of this tool carries passes (the limits, "
               "LXD's start-up, protection and snapshot settings, \\fBimage.*\\fR, "
               "\\fBuser.*\\fR, \\fBenvironment.*\\fR, \\fBcloud\\-init.*\\fR, LXD's "
               "volatile state, the root disk without a host path, an \\fBeth0\\fR on the "
               "default profile's network, the default profile), because everything else "
               "would reach the host: a local key, device or profile that a tenant container "
               "does not carry "
               "(\\fBsecurity.privileged\\fR, \\fBraw.*\\fR, a host path, another device "
               "or profile) refuses the restore and the "
               "import is deleted; \\fB\\-\\-trust\\-config\\fR keeps it. LXD's client reads "
               "the export straight from the file, checked again as it passes; no copy is "
               "made in TMPDIR. The restore ends with a check of the restored tenant on this "
               "front. The "
               "manifest's rows are outside input too, judged as \\fBdid import\\fR judges "
               "its rows before anything changes: the name by the container-name rule, every "
               "pattern by the DID-pattern rule, the did a whole number, dispatcher "
               "destinations only sip: URIs at an address of the tenant network, domains only "
               "the tenant's name, its tenant domain, an address of the tenant network or a "
               "row an operator added (kept, and listed as such), none registered to another "
               "did. A pattern another tenant routes refuses the restore, naming it; "
               "\\fB\\-\\-numbers\\fR restores it all the same. The tool's own rows are "
               "known by their shape, so a tenant backed up while stopped comes back with its "
               "new address only. The export is "
               "always taken as gzip and read back before \\fBbackup\\fR reports the file. "
               "A restore that "
               "is interrupted leaves its container marked (the LXD key "
               "\\fBuser.zarn\\-lxc.restore\\fR); running the same restore again finishes "
               "it.\n";
  std::cout << ".SH OPTIONS\n.TP\n.BR \\-h \", \" \\-\\-help\nHelp for the command.\n"
               ".SH EXIT STATUS\n0 on success and after a help request; 1 after any error, "
               "and after a command group without a subcommand (its help is shown); 2 after a "
               "\\fBcheck\\fR that leaves findings.\n"
               ".SH SETTINGS\n"
               "The settings file holds \\fIkey\\fR = \\fIvalue\\fR lines; a line beginning "
               "with # is a comment. A missing file or key keeps the default; a malformed line "
               "or an unknown key is an error that names the file and the line.\n"
               ".TP\n.B lxd_client\n"
               "The client the tool runs for the containers: \\fBlxc\\fR (LXD's, "
               "/usr/bin/lxc) or \\fBincus\\fR (Incus's, /usr/bin/incus). Not set: "
               "\\fBlxc\\fR where /usr/bin/lxc is installed, else \\fBincus\\fR. A host "
               "moved from LXD to Incus with \\fBlxd\\-to\\-incus\\fR sets "
               "\\fBincus\\fR, then runs \\fBcheck\\fR.\n"
               ".TP\n.B proxy_interface\n"
               "The interface whose IPv4 address every PBX gets as its outbound proxy "
               "(default \\fBlxdbr0\\fR). On a cluster's front host: the front's interface on "
               "the tenant network.\n"
               ".TP\n.B storage_pool\n"
               "The storage pool named in the root disk device that \\fB\\-\\-hd\\fR adds "
               "(default \\fBdefault\\fR).\n"
               ".TP\n.B kamailio_reload_delta\n"
               "Kamailio's \\fBreload_delta\\fR of its dispatcher and dialplan modules, in "
               "seconds (default 5): the tool waits it out between two reloads.\n"
               ".TP\n.B proxy_address\n"
               "Every PBX's outbound proxy, in place of the proxy interface's address: the "
               "floating address that several fronts share.\n"
               ".TP\n.B fronts\n"
               "The fronts that serve the tenants together, by the names ssh reaches them under "
               "(root's keys and ssh configuration); this host is the one whose host name is "
               "listed. Every change is made on each other front too, by the tool at the same "
               "path there (its hidden \\fBsync\\fR command), and \\fBlist\\fR and "
               "\\fBcheck\\fR compare every front's Kamailio and sites. A front that cannot "
               "be reached fails the run, naming it; the database keeps the change, and a "
               "\\fBcheck \\-\\-fix\\fR there (zarn\\-lxc\\-converge.timer) brings it "
               "in step.\n"
               ".TP\n.B database_nodes\n"
               "The nodes of a replicated (Galera) routing database, \\fIHOST\\fR or "
               "\\fIHOST\\fR:\\fIPORT\\fR, in the order they are tried: the first that is "
               "part of the cluster's Primary component takes the run's writes. Without it, the "
               "local server over its socket, as root.\n"
               ".TP\n\\fBdatabase_user\\fR, \\fBdatabase_password_file\\fR\n"
               "The login on the nodes; the password is the first line of the file, which only "
               "its owner may read.\n"
               ".SH FILES\n"
               ".TP\n/etc/zarn\\-lxc/zarn\\-lxc.conf\nThe settings (see SETTINGS); an example "
               "is in /usr/share/doc/zarn\\-lxc/examples/zarn\\-lxc.conf.\n"
               ".TP\n/var/run/mysqld/mysqld.sock\nThe Kamailio database, reached as root.\n"
               ".TP\n/etc/apache2/sites\\-available/container\\-\\fINAME\\fR.conf\n"
               "A tenant's web site.\n"
               ".TP\n/etc/apache2/certs/pbx_cert.crt, /etc/apache2/certs/pbx_key.key\n"
               "The certificate the tenant sites use.\n"
               ".TP\n/var/lib/zarn\\-lxc/backups\nWhere \\fBbackup\\fR and "
               "\\fBdelete \\-\\-backup\\fR write when no file is named, and what "
               "\\fBbackups\\fR lists.\n"
               ".SH SEE ALSO\n.BR lxc (1),\n.BR incus (1),\n.BR kamcmd (8),\n.BR a2ensite (8)\n";
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

void BashCompletion(const cli::Command& root) {
  std::map<std::string, std::string> children, aliases, options, containers;
  std::set<std::string> valued;  // options that take the next word as their value
  auto walk = [&](auto& self, const cli::Command& command, const std::string& path) -> void {
    std::vector<std::string> names;
    for (const auto* child : Sorted(command)) {
      std::string child_path = path.empty() ? child->Name() : path + " " + child->Name();
      names.push_back(child->Name());
      aliases[path + "/" + child->Name()] = child_path;
      for (const auto& alias : child->aliases) {
        aliases[path + "/" + alias] = child_path;
      }
      self(self, *child, child_path);
    }
    children[path] = Join(names);
    std::vector<std::string> flags;
    for (const auto& option : command.options) {
      flags.push_back("--" + option.name);
    }
    flags.push_back("--help");
    options[path] = Join(flags);
    std::vector<std::string> positions;
    for (int position : ContainerPositions(command)) {
      positions.push_back(position < 0 ? "any" : std::to_string(position));
    }
    for (const auto& option : command.options) {
      if (!option.is_switch) {
        valued.insert("--" + option.name);
      }
    }
    containers[path] = Join(positions);
  };
  walk(walk, root, "");
  auto table = [](const char* name, const std::map<std::string, std::string>& entries) {
    std::cout << "declare -gA " << name << "=(\n";
    for (const auto& [key, value] : entries) {
      std::cout << "  [\"p:" << key << "\"]=\"" << value << "\"\n";
    }
    std::cout << ")\n";
  };
  std::cout << "# bash completion for zarn-lxc; generated from its command tree.\n";
  table("_zarn_lxc_children", children);
  table("_zarn_lxc_select", aliases);
  table("_zarn_lxc_options", options);
  table("_zarn_lxc_containers", containers);
  std::string valued_pattern;
  for (const auto& option : valued) {
    valued_pattern += (valued_pattern.empty() ? "" : "|") + option;
  }
  std::cout << R"BASH(
_zarn_lxc() {
  local cur=${COMP_WORDS[COMP_CWORD]} path="" selecting=1 npos=0 skip=0 i w
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((skip)); then skip=0; continue; fi
    case $w in
      --) selecting=0; continue ;;
      --*=*|-h) continue ;;
      )BASH" << valued_pattern
            << R"BASH() skip=1; continue ;;
      -*) continue ;;
    esac
    if ((selecting)) && [[ -n ${_zarn_lxc_select["p:$path/$w"]+x} ]]; then
      path=${_zarn_lxc_select["p:$path/$w"]}
    else
      selecting=0
      npos=$((npos + 1))
    fi
  done
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${_zarn_lxc_options["p:$path"]}" -- "$cur"))
    return
  fi
  if [[ $path == help ]]; then
    COMPREPLY=($(compgen -W "${_zarn_lxc_children["p:"]}" -- "$cur"))
    return
  fi
  if ((npos == 0)) && [[ -n ${_zarn_lxc_children["p:$path"]} ]]; then
    COMPREPLY=($(compgen -W "${_zarn_lxc_children["p:$path"]}" -- "$cur"))
    return
  fi
  local p
  for p in ${_zarn_lxc_containers["p:$path"]}; do
    if [[ $p == any ]] || ((p == npos)); then
      COMPREPLY=($(compgen -W "$(lxc list -c n --format csv 2>/dev/null)" -- "$cur"))
      return
    fi
  done
  COMPREPLY=()
}
complete -o default -F _zarn_lxc zarn-lxc
)BASH";
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
  auto tree = zarn::BuildTree();
  zarn::cli::Command& root = *tree;
  zarn::cli::EnsureHelpCommand(root);
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "man" && argc > 2) {
    zarn::Man(root, argv[2]);
  } else if (what == "bash-completion") {
    zarn::BashCompletion(root);
  } else {
    std::cerr << "usage: zarn-lxc-docs man VERSION | bash-completion\n";
    return 2;
  }
  return 0;
}
