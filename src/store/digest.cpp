#include "store/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "common/hex.h"

namespace tarnvale::store {

std::string md5Hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // One-shot digest: no context handle to own.
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_md5(), nullptr) != 1) return {};
  return lowerHex(std::span<const std::uint8_t>(md.data(), len));
}

}  // namespace tarnvale::store
