#include "util/random.h"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace brimvale {
namespace {

// Without a working generator no identifier or secret can be made safely, so the process stops
// rather than hand out predictable values.
void ensure_generator_ready() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("the cryptographic random generator could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  ensure_generator_ready();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_below(std::uint32_t bound) {
  ensure_generator_ready();
  // randombytes_uniform rejects the top values that would favour small results, so every
  // result is equally likely whatever the bound.
  return randombytes_uniform(bound);
}

std::string random_alphanumeric(std::size_t length) {
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i)
    text.push_back(kAlphanumeric[random_below(static_cast<std::uint32_t>(kAlphanumeric.size()))]);
  return text;
}

}  // namespace brimvale
