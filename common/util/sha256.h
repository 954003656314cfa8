// SHA-256 over data given in pieces, so that a file of any size is hashed
// while it streams past. OpenSSL's libcrypto does the hashing: it is on
// every host already (LXD's client and MariaDB's library need it) and its
// implementation uses the processor's SHA instructions where there are any.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zarn {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given, as 64 lower-case hexadecimal digits;
  // the object starts over afterwards.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of one text.
std::string Sha256Hex(std::string_view data);

}  // namespace zarn
