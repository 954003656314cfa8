// Renders the manual page zarn-lxc(8) and the bash and zsh completions from
// the same command tree that zarn-lxc parses with, so that none can drift
// from the help output.
//
//   zarn-lxc-docs man VERSION > zarn-lxc.8
//   zarn-lxc-docs bash-completion > zarn-lxc
//   zarn-lxc-docs zsh-completion > _zarn-lxc
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zarn-lxc/backup.h"
#include "cmd/zarn-lxc/list.h"
#include "cmd/zarn-lxc/root.h"
#include "common/tenant/findings.h"

namespace zarn {
namespace {

// Prints the manual page or a shell completion script on standard output, taking command names,
// aliases, options and help texts from the tree that main builds. Both ways descend through
// Sorted, which leaves out hidden commands with whatever is below them and orders the rest by
// name. Man writes roff as it walks; for the completions, Tables first flattens the tree into maps
// keyed by command path, which BashCompletion and ZshCompletion print as associative arrays ahead
// of a fixed shell function that reads them. The pointers Sorted returns are borrowed, so the tree
// must outlive the rendering.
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
  // The text is taken as a single line: only its first character is checked for a control
  // character, so a line break inside gets no such protection. Paragraphs turns its breaks into
  // spaces before it calls this.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // Roff may set a bare dash as a typographic hyphen, which neither pastes into a shell nor
      // matches a search. With this, "--fix" is written as "\-\-fix" and shows as it is typed.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Added after the loop, so that the backslash of "\&" is not itself escaped. The sequence has no
  // width and only keeps the line from being read as a request: ".prom" becomes "\&.prom".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
    out = "\\&" + out;
  }
  return out;
}

// A help text's paragraphs (parted by a blank line) for the body of a .TP
// entry; roff fills each one's lines.
std::string Paragraphs(const std::string& help) {
  // For "a\nb\n\nc" the first pass finds the separator at 3, cuts "a\nb" and appends "a b"; the
  // second starts at 5, finds no separator and appends ".IP" and "c" on lines of their own. The
  // result ends with a line break, so a caller can write a request straight after it.
  std::string out;
  size_t start = 0;
  // The start may equal the size, when the help is empty or ends with a separator; substr then
  // gives an empty string, where a start beyond the size would throw. An empty help thus yields
  // one empty line.
  while (start <= help.size()) {
    size_t end = help.find("\n\n", start);
    // Where no separator follows, end is npos, and npos passed as a length takes the rest of the
    // text.
    std::string paragraph = help.substr(start, end == std::string::npos ? end : end - start);
    std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
    // A bare .IP begins a paragraph at the indentation that the .TP entry set, where .PP would
    // fall back to the left margin. The first paragraph is the entry's own body and needs no
    // request.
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
  // Positions count from 0 after the command's name and are read from the use text alone, so the
  // wording there decides what the completions offer. For "x <new name> <container>" the result is
  // {1}: "<new name>" is rejoined and takes position 0. Counted word by word, the container would
  // land at 2, a place the shell functions never match to it.
  std::vector<int> positions;
  std::istringstream words(command.use);
  std::string word;
  words >> word;  // the name
  int position = 0;
  std::string pending;
  while (words >> word) {
    // A placeholder with spaces is put together again here, one word per pass, until a word ends
    // with ">". Only then does it reach the checks below and count as one argument.
    if (!pending.empty()) {
      word = pending + " " + word;
      pending.clear();
    }
    if (word.starts_with("<") && !word.ends_with(">")) {
      pending = word;  // "<new name>"
      continue;
    }
    // Options may stand anywhere on the command line and the shell functions do not count them, so
    // this marker must not take a position.
    if (word == "[flags]") {
      continue;
    }
    if (word == "<container>") {
      positions.push_back(position);
    }
    if (word == "[<container>") {
      positions.push_back(-1);  // any number of containers from here on
      // Whatever follows belongs to the open-ended list. Fixed positions found before it stay in
      // the result.
      break;
    }
    ++position;
  }
  return positions;
}

// The command entries come from the tree and the key and metric entries from the constant tables,
// while the prose between them is fixed text that has to be edited by hand when the behaviour it
// describes changes. The parts are written in the order in which the page shows them, since
// nothing is buffered or sorted afterwards.
void Man(const cli::Command& root, const std::string& version) {
  // Fixed text in this function does not pass through Roff, so it carries its own escapes: a dash
  // that must stay a dash is written "\\-", and a request such as .PP follows a "\n", because roff
  // knows requests only at the start of a line. Adjacent literals join without a break, so each
  // piece needs its own space at the seam.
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
         "error. On a terminal, long work (a backup's export as it is written and read back, "
         "a restore's file as it is checked and imported, the rows of \\fBdid import\\fR) "
         "also shows how far it got, at most once a second.\n"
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
  // A lambda cannot name itself, so it receives itself as the first argument; the return type is
  // spelled out because it could not be deduced while the body calls itself. Only commands without
  // children get an entry. A group is replaced by its children at its place in the order, so the
  // page runs depth first and by name within each group.
  auto emit = [&](auto& self, const cli::Command& command) -> void {
    for (const auto* child : Sorted(command)) {
      if (child->children.empty()) {
        // Cuts the root's name off the parent's path, which has to begin with it. With a root
        // named zarn-lxc, a parent path "zarn-lxc res" leaves " res", and substr(1) then drops the
        // space to give "res cfg ..." as the heading. A direct child of the root leaves an empty
        // path, and its use text stands alone.
        std::string path = child->parent->Path().substr(root.Name().size());
        std::string words = path.empty() ? child->use : path.substr(1) + " " + child->use;
        // The short help stands in where a command has no long one. The heading shares its line
        // with the .B request, so the use text cannot be mistaken for a request itself.
        std::cout << ".TP\n.B " << Roff(words) << "\n"
                  << Paragraphs(child->long_help.empty() ? child->short_help : child->long_help);
        // The .br breaks the line but stays inside the entry, so aliases and options keep its
        // indentation. A new paragraph request would set them apart from the command.
        if (!child->aliases.empty()) {
          std::cout << ".br\nAliases:";
          for (const auto& alias : child->aliases) {
            std::cout << " \\fB" << Roff(alias) << "\\fR";
          }
          std::cout << "\n";
        }
        // Options keep the order in which the command declares them, unlike the commands. One that
        // is no switch is shown with an italic "string" for its value.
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
  // The rows follow the table's own order, which the sentence above promises to be the order of
  // the keys in the JSON objects; reordering the table therefore changes what the page states.
  for (const auto& [key, meaning] : kListKeys) {
    std::cout << ".TP\n.B " << Roff(std::string(key)) << "\n" << Roff(std::string(meaning)) << "\n";
  }
  // Generic, so that it takes tables of different types as long as their elements unpack into a
  // key and a meaning. The caller writes the section heading first.
  auto keys = [](const auto& table) {
    for (const auto& [key, meaning] : table) {
      std::cout << ".TP\n.B " << Roff(std::string(key)) << "\n"
                << Roff(std::string(meaning)) << "\n";
    }
  };
  std::cout << ".SH CHECK OUTPUT\n\\fBcheck \\-\\-format json\\fR writes an array with one object "
               "per finding, in the order of the table (tenant by tenant, by name, then what is "
               "no tenant's), and an empty array when there is none; every object has these "
               "keys, in this order, each a text:\n";
  keys(kFindingKeys);
  std::cout << ".SH BACKUPS OUTPUT\n\\fBbackups \\-\\-format json\\fR writes an array with one "
               "object per backup file, sorted by path; every object has these keys, in this "
               "order:\n";
  keys(kBackupKeys);
  std::cout << ".SH METRICS\n\\fBcheck \\-\\-format prometheus\\fR writes what the check found "
               "in Prometheus's text exposition format, for the node exporter's textfile "
               "collector: each metric below with its # HELP and # TYPE lines, every one a "
               "gauge, with a sample for every value of its labels, zero or not, always in the "
               "same order. No label holds a tenant's name or anything a tenant wrote. The exit "
               "status is that of the other formats (2 when there are findings).\n";
  // The prefix naming the labels is left out for a metric that has none. Name, labels and help are
  // escaped one by one, so that the \fB and \fR around the labels remain font changes instead of
  // printed text.
  for (const auto& metric : kCheckMetrics) {
    std::cout << ".TP\n.B " << Roff(std::string(metric.name)) << "\n"
              << (metric.labels.empty()
                      ? ""
                      : "Labels: \\fB" + Roff(std::string(metric.labels)) + "\\fR. ")
              << Roff(std::string(metric.help)) << "\n";
  }
  // The leading .PP ends the indentation of the last metric's entry; without it this text would
  // read as part of that metric.
  std::cout
      << ".PP\nA finding's kind is \\fBmissing\\fR when something that should be there "
         "is not, \\fBunexpected\\fR when something is there that should not be (the "
         "records of a name without a container), and \\fBdiffers\\fR when what is there "
         "is not what should be.\n"
         ".PP\nThe package's \\fBzarn\\-lxc\\-metrics.timer\\fR (\\fBsystemctl enable "
         "\\-\\-now zarn\\-lxc\\-metrics.timer\\fR) runs \\fBzarn\\-lxc\\-metrics.service\\fR "
         "at boot and every five minutes, where the collector's directory "
         "/var/lib/prometheus/node\\-exporter exists (prometheus\\-node\\-exporter makes "
         "it). It writes the metrics into a temporary file in that directory, whose name "
         "does not end in .prom, and renames it to zarn\\-lxc.prom, so the collector reads "
         "the last metrics or the new ones, whole. A check that ends with a status other "
         "than 0 or 2, or whose text is cut short, leaves the last file as it was and "
         "fails the unit (the journal has its error): "
         "\\fBzarn_lxc_check_timestamp_seconds\\fR then stops, which an alert on its "
         "age sees.\n";
  // Nothing in this section is derived from the tree. The file members, the LXD keys and the rules
  // that a restore applies are named literally, so a change to any of them in the backup or
  // restore code needs the same change here.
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
  // In the .BR line bold and roman alternate, which leaves the comma between the two option names
  // unbolded. The sample log line stands between .nf and .fi so that roff keeps its breaks as
  // written; it is one line in the log and is broken here only to fit the page. The .PP after .fi
  // returns to filled text at the left margin.
  std::cout << ".SH OPTIONS\n.TP\n.BR \\-h \", \" \\-\\-help\nHelp for the command.\n"
               ".SH EXIT STATUS\n0 on success and after a help request; 1 after any error, "
               "and after a command group without a subcommand (its help is shown); 2 after a "
               "\\fBcheck\\fR that leaves findings.\n"
               ".SH AUDIT\n"
               "Every run of a command that may change the host (\\fBlaunch\\fR, \\fBinit\\fR, "
               "\\fBstart\\fR, \\fBstop\\fR, \\fBconfig\\fR, \\fBres cfg\\fR, \\fBrename\\fR, "
               "\\fBdelete\\fR, \\fBmove\\fR, \\fBdrain\\fR, \\fBrestore\\fR, \\fBdid import\\fR, "
               "\\fBcheck \\-\\-fix\\fR, the \\fBgen\\fR and \\fBdel\\fR commands, and the "
               "hidden \\fBsync\\fR on another front) writes one line to the system log when "
               "it ends, whether it succeeded or not: facility \\fBauthpriv\\fR, priority "
               "\\fBnotice\\fR (\\fBwarning\\fR after a failure), tag \\fBzarn\\-lxc\\fR, sent "
               "to \\fB/dev/log\\fR (the journal on a systemd host). The line's fields, in this "
               "order:\n"
               ".TP\n.B command\n"
               "The command's path, quoted (\\fB\"res cfg\"\\fR).\n"
               ".TP\n.B tenants\n"
               "The tenants the run named or took the lock of, sorted and comma-separated "
               "(\\fB+\\fR\\fIN\\fR at the end: \\fIN\\fR more); \\fB\\-\\fR for none.\n"
               ".TP\n.B changes\n"
               "What the run changed, in the order made, separated by \\fB;\\fR and quoted: "
               "a container created, started, stopped, renamed, moved, deleted or imported, a "
               "configuration key or device set (the key, never its value), a tenant's "
               "Kamailio rows written or removed, the DID rules replaced, a site written, "
               "renamed or removed, the PBX settings pushed; \\fBnone\\fR when nothing "
               "changed.\n"
               ".TP\n.B outcome\n"
               "\\fBok\\fR, or \\fBfailed\\fR followed by \\fBerror=\\fR and the error's first "
               "line, quoted (\\fBstatus=2\\fR after a \\fBcheck \\-\\-fix\\fR that leaves "
               "findings).\n"
               ".PP\n"
               "A line never holds an argument's raw value, a password, a password file's "
               "content or what a backup holds. A system log that is absent, full or refusing "
               "loses the line; the command neither fails nor waits for it. For example:\n"
               ".PP\n.nf\n"
               "zarn\\-lxc[4711]: command=\"delete\" tenants=web01 changes=\"Kamailio rows of\n"
               "web01 removed (did 3); container web01 stopped; container web01 deleted; site\n"
               "of web01 removed\" outcome=ok\n"
               ".fi\n.PP\n"
               "\\fBjournalctl \\-t zarn\\-lxc\\fR shows them on a systemd host; the journal "
               "records who ran the command with each line, from the kernel "
               "(\\fB_AUDIT_LOGINUID\\fR, the login that a \\fBsudo\\fR or \\fBsu\\fR keeps, "
               "and \\fB_UID\\fR, \\fB_PID\\fR), which the line itself does not repeat "
               "(\\fBjournalctl \\-t zarn\\-lxc \\-o verbose\\fR).\n"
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

// Puts one space between words and gives an empty string for an empty list. The shell functions
// split the result at spaces again, so a word that holds a space would come back as two.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// A word the completion offers, and what it is for.
struct Offer {
  // A subcommand's name, or an option with its two dashes.
  std::string word;
  // Shown by zsh only; the bash tables drop it through Words.
  std::string help;
};

// What both shells' completions know of the tree, each table keyed by a
// command's path ("" for the root, "res cfg" for a subcommand).
struct CompletionTables {
  // Every visible command has an entry, and that of a command without subcommands is an empty
  // list. The bash tables print such entries, the zsh tables skip them, and the shell functions
  // read both as an empty string.
  std::map<std::string, std::vector<Offer>> children;  // the subcommands, by name
  // Aliases are keys too and lead to the path of the real name. The word "cfg" under "res" has the
  // key "res/cfg" and the value "res cfg"; a word directly under the root has a key that begins
  // with the slash.
  std::map<std::string, std::string> select;           // "PATH/WORD": the path WORD selects
  std::map<std::string, std::vector<Offer>> options;   // "--NAME" with its help, --help last
  std::map<std::string, std::vector<std::string>> containers;  // container positions, or "any"
  // One set for the whole tree, not one per command. An option name that takes a value in one
  // command is therefore treated as taking one in all of them, so a name should not be a switch in
  // one place and valued in another.
  std::set<std::string> valued;  // options that take the next word as their value
};

// Visits the root and each visible command once and fills all the tables for it under its path.
// Paths are built from names alone, never aliases, so each command has exactly one path whichever
// words were typed to reach it.
CompletionTables Tables(const cli::Command& root) {
  CompletionTables tables;
  auto walk = [&](auto& self, const cli::Command& command, const std::string& path) -> void {
    // This reference is held while the recursion below adds entries to the same map. That works
    // because inserting into a std::map leaves references to its elements valid; with an unordered
    // or flat map in its place, this would have to be checked again.
    auto& children = tables.children[path];
    for (const auto* child : Sorted(command)) {
      std::string child_path = path.empty() ? child->Name() : path + " " + child->Name();
      children.push_back({child->Name(), child->short_help});
      tables.select[path + "/" + child->Name()] = child_path;
      // An alias is understood when typed but never offered: it goes into select, not into
      // children.
      for (const auto& alias : child->aliases) {
        tables.select[path + "/" + alias] = child_path;
      }
      self(self, *child, child_path);
    }
    // Indexing creates the entry here even for a command without options of its own, which then
    // offers --help alone.
    auto& options = tables.options[path];
    for (const auto& option : command.options) {
      options.push_back({"--" + option.name, option.help});
      if (!option.is_switch) {
        tables.valued.insert("--" + option.name);
      }
    }
    // Added by hand because it is not taken from the command's option list. It stays out of the
    // valued set, so the word after it is not skipped.
    options.push_back({"--help", "help for " + command.Name()});
    auto& positions = tables.containers[path];
    for (int position : ContainerPositions(command)) {
      // The -1 that stands for an open-ended list becomes the word "any", which the shell
      // functions test before they compare numbers.
      positions.push_back(position < 0 ? "any" : std::to_string(position));
    }
  };
  walk(walk, root, "");
  return tables;
}

// Compgen takes plain words, so the help texts are dropped here.
std::vector<std::string> Words(const std::vector<Offer>& offers) {
  std::vector<std::string> words;
  for (const auto& offer : offers) {
    words.push_back(offer.word);
  }
  return words;
}

// The case pattern of the options that take a value: "--a|--b".
std::string ValuedPattern(const CompletionTables& tables) {
  // The set has no duplicates and is sorted, so the same tree gives the same script. Both scripts
  // put the result directly before the ")" of a case branch, so at least one option must take a
  // value: an empty pattern there would be a syntax error.
  std::string pattern;
  for (const auto& option : tables.valued) {
    pattern += (pattern.empty() ? "" : "|") + option;
  }
  return pattern;
}

// Prints the container names that the configured LXD client lists, one a
// line: the client is the settings file's last lxd_client line (lxc or
// incus), else lxc where /usr/bin/lxc is installed, else incus. Another
// value runs nothing. The same text in bash and zsh.
constexpr const char* kContainerNames = R"SH(
_zarn_lxc_names() {
  local client="" line key value
  if [[ -r /etc/zarn-lxc/zarn-lxc.conf ]]; then
    while IFS= read -r line || [[ -n $line ]]; do
      line=${line%%\#*}
      [[ $line == *=* ]] || continue
      key=${line%%=*} value=${line#*=}
      key=${key#"${key%%[![:space:]]*}"} key=${key%"${key##*[![:space:]]}"}
      value=${value#"${value%%[![:space:]]*}"} value=${value%"${value##*[![:space:]]}"}
      if [[ $key == lxd_client ]]; then
        client=$value
      fi
    done </etc/zarn-lxc/zarn-lxc.conf
  fi
  case $client in
    lxc | incus) ;;
    "") if [[ -e /usr/bin/lxc ]]; then client=lxc; else client=incus; fi ;;
    *) return 1 ;;
  esac
  timeout 5 "$client" list -c n --format csv 2>/dev/null
}
)SH";

// Prints the four tables, then the function that lists container names, then the completion
// function, which refers to the tables by the literal names passed below. A table renamed in one
// place must be renamed in the other.
void BashCompletion(const CompletionTables& tables) {
  auto table = [](const char* name, const auto& entries, auto value) {
    // The -g makes the arrays global even when the script is sourced from inside a function, as a
    // completion loader does; a plain declare would lose them when that function returns.
    std::cout << "declare -gA " << name << "=(\n";
    for (const auto& [key, entry] : entries) {
      // The "p:" is there because the root's path is empty and bash rejects an empty subscript.
      // Keys and values are put between double quotes as they are, so command and option names
      // must not contain characters that are special there, such as a quote or a dollar sign.
      std::cout << "  [\"p:" << key << "\"]=\"" << value(entry) << "\"\n";
    }
    std::cout << ")\n";
  };
  auto offers = [](const std::vector<Offer>& list) { return Join(Words(list)); };
  auto words = [](const std::vector<std::string>& list) { return Join(list); };
  std::cout << "# bash completion for zarn-lxc; generated from its command tree.\n";
  table("_zarn_lxc_children", tables.children, offers);
  table("_zarn_lxc_select", tables.select, [](const std::string& path) { return path; });
  table("_zarn_lxc_options", tables.options, offers);
  table("_zarn_lxc_containers", tables.containers, words);
  // The loop reads the words before the cursor. With "res cfg web01" typed, "res" selects "res",
  // "cfg" selects "res cfg", and "web01", no subcommand, ends the selecting and makes npos 1. From
  // then on a word that happens to equal a subcommand is still an argument. The word at the cursor
  // is completed as an option, a subcommand or a container, in that order, the last when npos is
  // in the command's list or the list has "any". An empty COMPREPLY leaves it to file names,
  // through "-o default".
  std::cout << kContainerNames << R"BASH(
_zarn_lxc() {
  local cur=${COMP_WORDS[COMP_CWORD]} path="" selecting=1 npos=0 skip=0 i w
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((skip)); then skip=0; continue; fi
    case $w in
      --) selecting=0; continue ;;
      --*=*|-h) continue ;;
      )BASH" << ValuedPattern(tables)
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
  if ((skip)); then
    COMPREPLY=()  # an option's value
    return
  fi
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
      COMPREPLY=($(compgen -W "$(_zarn_lxc_names)" -- "$cur"))
      return
    fi
  done
  COMPREPLY=()
}
complete -o default -F _zarn_lxc zarn-lxc
)BASH";
}

// A text as one zsh word: $'...' with backslashes, quotes and line breaks
// escaped.
std::string ZshWord(const std::string& text) {
  // Inside $'...' zsh interprets backslash escapes, so a backslash has to be doubled and a quote
  // preceded by one: it's becomes $'it\'s'. A line break is written as "\n", which keeps each
  // table entry on one line of the script and turns back into a break when zsh reads it.
  std::string out = "$'";
  for (char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "word:help" lines, as _describe takes them: one line of help each.
std::string Described(const std::vector<Offer>& offers) {
  // The line break separates offers, because the zsh function splits the value with the (f) flag;
  // one left inside a help text would make a false offer out of its second line. The first colon
  // separates word and help, so a word must not contain one, while later colons in the help do no
  // harm.
  std::string out;
  for (const auto& offer : offers) {
    std::string help = offer.help;
    std::replace(help.begin(), help.end(), '\n', ' ');
    out += (out.empty() ? "" : "\n") + offer.word + ":" + help;
  }
  return out;
}

// The function it prints works like the bash one, with three differences. Its word list starts at
// 1 with the program's name, so the loop begins at 2; words are unquoted with (Q) before they are
// looked up; and where nothing else fits it calls _files itself, as no default steps in. A word
// such as --format=json carries its value along and does not make the next word a skipped one.
void ZshCompletion(const CompletionTables& tables) {
  // A command without children or container positions has no entry.
  auto table = [](const char* name, const auto& entries, auto value) {
    // The script's body runs inside a function when zsh autoloads it, so without -g the arrays
    // would be local and gone at the next completion.
    std::cout << "typeset -gA " << name << "\n" << name << "=(\n";
    for (const auto& [key, entry] : entries) {
      // Looking up a key that was left out gives an empty string, which the function's tests read
      // as nothing to offer.
      if (!entry.empty()) {
        // Key and value are separate words, as an associative array takes them in zsh. The "p:"
        // matches the bash tables, so both functions build their keys alike.
        std::cout << "  " << ZshWord("p:" + key) << " " << ZshWord(value(entry)) << "\n";
      }
    }
    std::cout << ")\n";
  };
  auto words = [](const std::vector<std::string>& list) { return Join(list); };
  // The #compdef tag has to be the very first line of the output, since zsh's completion setup
  // looks for it there to tie the file to the command.
  std::cout
      << "#compdef zarn-lxc\n# zsh completion for zarn-lxc; generated from its command tree.\n";
  // Children and options carry their help as "word:help" lines, whereas the container positions
  // stay separated by spaces and are split with ${=...} instead of (f).
  table("_zarn_lxc_children", tables.children, Described);
  table("_zarn_lxc_select", tables.select, [](const std::string& path) { return path; });
  table("_zarn_lxc_options", tables.options, Described);
  table("_zarn_lxc_containers", tables.containers, words);
  // "path" is zsh's array tied to PATH: the command's path is "command".
  std::cout << kContainerNames << R"ZSH(
_zarn-lxc() {
  local command="" selecting=1 npos=0 skip=0 i w p
  local -a offers names expl
  for ((i = 2; i < CURRENT; i++)); do
    w=${(Q)words[i]}
    if ((skip)); then skip=0; continue; fi
    case $w in
      --) selecting=0; continue ;;
      --*=*|-h) continue ;;
      )ZSH" << ValuedPattern(tables)
            << R"ZSH() skip=1; continue ;;
      -*) continue ;;
    esac
    if ((selecting)) && ((${+_zarn_lxc_select[p:$command/$w]})); then
      command=${_zarn_lxc_select[p:$command/$w]}
    else
      selecting=0
      npos=$((npos + 1))
    fi
  done
  if ((skip)); then
    _files  # an option's value
    return
  fi
  if [[ ${(Q)words[CURRENT]} == -* ]]; then
    offers=(${(f)_zarn_lxc_options[p:$command]})
    _describe -t options option offers
    return
  fi
  if [[ $command == help ]]; then
    offers=(${(f)_zarn_lxc_children[p:]})
    _describe -t commands command offers
    return
  fi
  if ((npos == 0)) && [[ -n ${_zarn_lxc_children[p:$command]} ]]; then
    offers=(${(f)_zarn_lxc_children[p:$command]})
    _describe -t commands command offers
    return
  fi
  for p in ${=_zarn_lxc_containers[p:$command]}; do
    if [[ $p == any ]] || ((p == npos)); then
      names=(${(f)"$(_zarn_lxc_names)"})
      _wanted containers expl container compadd -a names
      return
    fi
  done
  _files
}

# Autoloaded, the file's body runs at the first completion: it defines the
# functions above and completes. Sourced, it only defines them.
if [[ $funcstack[1] == _zarn-lxc ]]; then
  _zarn-lxc "$@"
fi
)ZSH";
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
  // Owns the whole tree until main returns; the renderers hold only bare pointers into it.
  auto tree = zarn::BuildTree();
  zarn::cli::Command& root = *tree;
  // Comes before any rendering, so that what it adds to the tree appears in the page and the
  // completions alike. The shell functions give the path "help" a case of its own and offer the
  // root's subcommands after it.
  zarn::cli::EnsureHelpCommand(root);
  std::string what = argc > 1 ? argv[1] : "";
  // Without a version the request falls through to the usage message, because the page's title
  // line needs one.
  if (what == "man" && argc > 2) {
    zarn::Man(root, argv[2]);
  } else if (what == "bash-completion") {
    zarn::BashCompletion(zarn::Tables(root));
  } else if (what == "zsh-completion") {
    zarn::ZshCompletion(zarn::Tables(root));
  } else {
    // Goes to standard error, as standard output is normally redirected into the file being
    // generated. The status 2 lets a build step stop instead of installing an empty page or
    // script.
    std::cerr << "usage: zarn-lxc-docs man VERSION | bash-completion | zsh-completion\n";
    return 2;
  }
  return 0;
}
