// The Kamailio database connection: the local server over its socket on a
// single host, or one of the nodes of a replicated (Galera) cluster that the
// settings list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/host/settings.h"
#include "common/util/result.h"

namespace zarn {
namespace mysql {
class Connection;
}  // namespace mysql

// The Kamailio database. Without database nodes in the settings: MariaDB's
// socket (kDatabaseSocket), user root without a password, database
// kamailio; the client's error otherwise. With them: the first node, in the
// settings' order, that answers and is part of the cluster's Primary
// component (a node cut off from it refuses every read and write with
// error 1047); a node that cannot be reached or refuses so is passed over.
// A node that stops answering fails the statement within 45 s.
// Every write of a run goes through this one connection, so the run sees
// its own writes. When no node will do, the error names each node and why.
Result<mysql::Connection> OpenDB();
// The version of the database server the tool uses: SELECT VERSION() on the
// server OpenDB reaches (a few seconds at most on the local socket, a
// node's limits on a node); the connection's error otherwise.
Result<std::string> DatabaseServerVersion();

// Several fronts on a Galera cluster reached through each front's local
// socket: a named lock on one node holds nothing on another, so two fronts
// would change one tenant at once, and a local node outside the Primary
// component leaves no node to move on to. Such a layout is refused;
// database_nodes makes it sound.
inline constexpr std::string_view kFrontsNeedNodes =
    "the fronts share a replicated database reached through this host's own socket: list its "
    "nodes in database_nodes (with database_user and database_password_file), so that a tenant's "
    "lock holds on every front";
Status JudgeLocalDatabase(const Settings& settings, bool replicated);

// A connection to one node of the settings' database cluster, checked to
// be in the Primary component; the error names the node.
Result<mysql::Connection> OpenDatabaseNode(const Settings& settings, const DatabaseNode& node);

// A node connection for the named locks of a run (the tenant locks): the
// server ends the session, and so releases its locks, once it has been idle
// for kLockSessionIdleSeconds, so that a run whose host died or lost its
// link (no FIN ever reaches the node) holds them no longer than that after
// its last statement. A live run keeps its sessions busy more often.
inline constexpr int kLockSessionIdleSeconds = 60;
Result<mysql::Connection> OpenLockSession(const Settings& settings, const DatabaseNode& node);

// A check that every commit on a connection OpenDB gave runs first (on a
// database cluster: that the run still holds its tenants' named locks on
// a majority of the nodes); its failure commits nothing. None by default.
void SetDatabaseCommitCheck(std::function<Status()> check);

// Waits until every node of the cluster that answers has applied what has
// been committed anywhere in it so far (a causal read, wsrep_sync_wait), so
// that a Kamailio reading any of them reads it. Nodes that do not answer or
// are cut off are passed over: nothing reads from them. A node that answers
// but has not caught up in time (its causal read failed) fails the wait,
// naming it: Kamailio may read that node first. Nothing to do on a single
// host.
Status WaitForDatabaseNodes();

// A node that answered and how its causal read went.
struct CausalRead {
  DatabaseNode node;
  Status outcome;
};
// WaitForDatabaseNodes's verdict on the reads of the nodes that answered:
// a read that failed other than by the node going away or out of the
// Primary component fails the round, naming each such node.
Status JudgeCausalReads(const std::vector<CausalRead>& reads);

// Runs `attempt` (one whole transaction) again while it fails with error
// 1213, at most ten times in all: on a database cluster a transaction that
// conflicts with one committed through another node is refused so, at any
// statement, and is gone by then (the next statement would run on its own,
// outside any transaction). Each retry is reported with an "I: " line. An
// attempt must therefore begin its own transaction, and find out first what
// an earlier one may have left: the one refused can still have been
// committed, when only its answer was lost.
Status RetryConflicts(const std::function<Status(int attempt)>& attempt);

// The password of the settings' database user: the first line of the
// password file, which only its owner may read.
Result<std::string> DatabasePassword(const Settings& settings);

}  // namespace zarn
