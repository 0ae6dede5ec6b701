// OpenSSL's state and the process's exit.
#pragma once

namespace j8::crypto {

// OpenSSL frees its state at exit, and a thread that ends meanwhile (a
// pool's, a helper's) then runs OpenSSL's thread destructor over freed
// memory: the exit crashes or, under the sanitizers, hangs. Called first in
// a program's main, before any thread starts: the state is left to the exit.
void keep_openssl_through_exit();

}  // namespace j8::crypto
