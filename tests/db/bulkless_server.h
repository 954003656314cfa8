// The private MariaDB as a server without array execution looks to MariaDB
// Connector/C (a MySQL server, say): a Unix-socket proxy in front of it that
// clears the MariaDB-only capabilities in the server's greeting and passes
// everything else through unchanged. The client library then refuses an
// array-bound execution itself ("function not supported"), while every other
// statement works as before.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

class BulklessServer {
 public:
  explicit BulklessServer(std::string upstream_socket);
  ~BulklessServer();
  BulklessServer(const BulklessServer&) = delete;
  BulklessServer& operator=(const BulklessServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  // A directory whose mysqld.sock is the proxy: bind it over /var/run/mysqld.
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

 private:
  void Accept();
  void Serve(int client);

  std::string upstream_;
  std::string dir_;
  std::string socket_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe; closing its write end stops every thread
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace zarn::testing
