/*
 * Turns member names into 64-bit hashes and keeps running tallies of look-up and index work. A
 * hash takes the name in eight-byte words, mixes each into four state words, then folds those into
 * one. Results differ between runs, so a hash must not be stored.
 */
#include "core/json_map.h"

#include <cstring>
#include <random>

namespace ostrel {

namespace {

struct HashKey {
  std::uint64_t k0, k1;
};

// A static local is initialized once even when threads race to it; a second key would make
// existing indexes miss their members.
const HashKey& process_key() {
  static const HashKey key = [] {
    std::random_device rd;
    const auto word = [&rd] { return (std::uint64_t(rd()) << 32) ^ std::uint64_t(rd()); };
    return HashKey{word(), word()};
  }();
  return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Assembled byte by byte, so p needs no alignment and byte order doesn't matter.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Per thread, so counting needs no lock; subtract two readings taken on one thread to measure a
// span.
thread_local unsigned long long t_key_probes = 0;
thread_local unsigned long long t_index_work = 0;

}  // namespace

std::uint64_t json_key_hash(std::string_view key) noexcept {
  // SipHash-1-3: one round per word, three to finish.
  const HashKey& k = process_key();
  SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL, k.k0 ^ 0x6c7967656e657261ULL,
             k.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  const std::size_t whole = n & ~std::size_t(7);
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // For 11 bytes, whole is 8: the last three fill bits 0 to 23, and the length sits in the top
  // byte.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) last |= std::uint64_t(p[whole + i]) << (8 * i);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

unsigned long long json_key_probes() noexcept { return t_key_probes; }

void json_count_key_probes(unsigned long long n) noexcept { t_key_probes += n; }

unsigned long long json_index_work() noexcept { return t_index_work; }

void json_count_index_work(unsigned long long n) noexcept { t_index_work += n; }

}  // namespace ostrel
