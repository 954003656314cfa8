/*
 * Hashes data piece by piece through libcrypto's EVP interface. The constructor starts a digest,
 * Update feeds it, and HexDigest finishes it and starts the next one on the same context;
 * Sha256Hex runs that sequence for a single text.
 */
#include "common/util/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace zarn {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

namespace {

// Out of memory inside libcrypto: nothing sensible is left to do.
void Must(int ok) {
  if (ok != 1) {
    std::abort();
  }
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr) {
    std::abort();
  }
  Must(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
}

// Defined here because the unique_ptr can delete a Context only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  Must(EVP_DigestUpdate(context_->ctx, data.data(), data.size()));
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  Must(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length));
  // A finished context takes no more data until it is initialised again.
  Must(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The width of two keeps leading zeros: byte 0x0a becomes "0a".
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.Update(data);
  return hash.HexDigest();
}

}  // namespace zarn
