// Hashes one file as the copy engine does and prints the digest: with one
// thread (reads overlapping the hashing) or with every core (threads > 1,
// the mapped-in-pieces parallel hash). run.sh times it against dd.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "j8/copy/blake.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file> [threads]\n", argv[0]);
    return 2;
  }
  // "plain": one thread reading and hashing in turn, for comparison.
  const bool plain = argc > 2 && std::string(argv[2]) == "plain";
  unsigned threads = argc > 2 && !plain ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  auto d = plain          ? j8::crypto::blake3_file(argv[1], 1)
           : threads == 1 ? j8::copy::hash_file_at_path(argv[1])
                          : j8::crypto::blake3_file(argv[1], threads);
  std::printf("%s\n", j8::crypto::hex_encode(d).c_str());
  return 0;
}
