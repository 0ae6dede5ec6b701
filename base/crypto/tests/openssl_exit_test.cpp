#include "base/crypto/openssl_exit.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace j8::crypto {
namespace {

pthread_barrier_t release;

void* use_openssl_then_end(void*) {
  unsigned char bytes[16];
  (void)RAND_bytes(bytes, sizeof bytes);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  (void)EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_MD_CTX_free(ctx);
  pthread_barrier_wait(&release);
  return nullptr;
}

// Forks `exits` processes whose threads, having used OpenSSL, end while the
// process exits; exits 0 when every one of them exited cleanly.
[[noreturn]] void exit_with_ending_threads(int exits) {
  keep_openssl_through_exit();
  constexpr int kThreads = 8;
  int unclean = 0;
  for (int i = 0; i < exits; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) std::_Exit(3);
    if (pid == 0) {
      pthread_barrier_init(&release, nullptr, kThreads + 1);
      pthread_t threads[kThreads];
      for (auto& t : threads) pthread_create(&t, nullptr, use_openssl_then_end, nullptr);
      pthread_barrier_wait(&release);
      std::exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) std::_Exit(3);
    unclean += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::fprintf(stderr, "%d of %d exits unclean\n", unclean, exits);
  std::exit(unclean == 0 ? 0 : 1);
}

// Threads that used OpenSSL end while the process exits. Left to OpenSSL's
// exit handler, 13-24 of 500 such exits crashed here under the sanitizers (it
// freed what the threads' destructors then read). In a process of its own,
// as a program's main has it: only OpenSSL's first initialisation counts,
// and the other tests of this one have made it.
TEST(OpenSslExit, ThreadsEndingDuringTheExitLeaveItClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_ending_threads(500), testing::ExitedWithCode(0), "0 of 500 exits unclean");
}

}  // namespace
}  // namespace j8::crypto
