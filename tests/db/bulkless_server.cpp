/*
 * Runs a Unix-socket proxy in a temporary directory: the constructor binds the socket and starts
 * the accept thread, which gives each client a thread and an upstream connection of its own. That
 * thread edits the server's first packet, then copies bytes both ways without parsing them. The
 * threads also poll the stop pipe's read end, and since nobody reads from it, closing the write
 * end wakes them all at once. The destructor relies on this order: close the write end, join the
 * acceptor, join the connection threads, then release the listener and the directory.
 */
#include "tests/db/bulkless_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zarn::testing {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A stream read may return fewer bytes than asked, so this goes on until size bytes are in; end of
// file before that is a failure.
bool ReadExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// The server's greeting (protocol 10): version 10, the server version
// ending in a NUL, then 4 bytes thread id, 8 of scramble, 1 filler, 2 of
// capabilities, 1 character set, 2 status, 2 more capabilities, 1 scramble
// length, 6 reserved, and in their last 4 bytes MariaDB's own capabilities
// (array execution among them) when the server is MariaDB.
void HideMariadbCapabilities(std::string& greeting) {
  // The search starts behind the version byte. A packet that does not begin with 10, such as an
  // error packet (0xFF), passes unchanged.
  size_t version_end = greeting.find('\0', 1);
  if (greeting.empty() || greeting[0] != 10 || version_end == std::string::npos) {
    return;
  }
  // For the version "5.5" the NUL is at 4, so this gives 4 + 1 + 27 = 32 and bytes 32 to 35 are
  // cleared. Clearing in place keeps the packet's length, so its header stays valid.
  size_t extended = version_end + 1 + 4 + 8 + 1 + 2 + 1 + 2 + 2 + 1 + 6;
  if (extended + 4 <= greeting.size()) {
    std::memset(greeting.data() + extended, 0, 4);
  }
}

}  // namespace

// A failed step returns with listener_ still -1, which is how ok() reports it.
BulklessServer::BulklessServer(std::string upstream_socket)
    : upstream_(std::move(upstream_socket)) {
  std::string templ = std::filesystem::temp_directory_path().string() + "/zarn-bulkless-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    return;
  }
  dir_ = templ;
  ::chmod(dir_.c_str(), 0755);
  socket_ = dir_ + "/mysqld.sock";
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    return;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = Address(socket_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(socket_.c_str(), 0777);
  listener_ = fd;
  acceptor_ = std::thread([this] { Accept(); });
}

BulklessServer::~BulklessServer() {
  if (stop_[1] >= 0) {
    ::close(stop_[1]);
  }
  // Once the acceptor has ended nothing adds to connections_, so the loop below needs no lock.
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (auto& connection : connections_) {
    connection.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
  }
  if (stop_[0] >= 0) {
    ::close(stop_[0]);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void BulklessServer::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[1].revents) {
      return;
    }
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client] { Serve(client); });
    }
  }
}

void BulklessServer::Serve(int client) {
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = Address(upstream_);
  bool up = ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The greeting is the server's first packet: 3 bytes of length, 1 of
  // sequence number, then the payload.
  char header[4];
  if (up && ReadExactly(server, header, sizeof header)) {
    // The length is little-endian: bytes 0x4A 0x01 0x00 give 74 + 256 = 330. The casts keep bytes
    // above 0x7F from turning negative.
    size_t length = static_cast<unsigned char>(header[0]) |
                    static_cast<unsigned char>(header[1]) << 8 |
                    static_cast<unsigned char>(header[2]) << 16;
    std::string greeting(length, '\0');
    up = ReadExactly(server, greeting.data(), length);
    HideMariadbCapabilities(greeting);
    up = up && WriteAll(client, header, sizeof header) &&
         WriteAll(client, greeting.data(), greeting.size());
  } else {
    up = false;
  }
  while (up) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      continue;
    }
    if (fds[2].revents) {
      break;
    }
    for (int i = 0; i < 2 && up; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // 1 - i is the opposite socket. A hang-up also sets revents, and the read of 0 bytes then
      // ends the session.
      up = n > 0 && WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace zarn::testing
