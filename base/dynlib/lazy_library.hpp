// A shared library opened on its first use instead of at process start, and
// its functions looked up once each. Every j8 command starts the same
// program, and the loader's work for a library and all it pulls in is paid
// by each start whether the command calls it or not.
#pragma once

#include <string>

namespace j8::dynlib {

// Opens `soname` once (thread-safe) and gives the address of `symbol` in
// it. Throws j8::Error "cannot load <soname>: <reason>" when either is
// missing; the program then fails where it first needed the library.
void* lazy_symbol(const char* soname, const char* symbol);

// The function `name` of `soname`, typed as its declaration `F`, looked up
// on the first call of the caller and kept.
template <class F>
F* lazy_function(const char* soname, const char* name) {
  return reinterpret_cast<F*>(lazy_symbol(soname, name));
}

}  // namespace j8::dynlib

// Defines `name` (declared by the library's own header) to call the
// library's function of that name, loaded on first use.
#define J8_LAZY_FORWARD(soname, ret, name, params, args)                                     \
  extern "C" ret name params {                                                               \
    static auto* const real = ::j8::dynlib::lazy_function<decltype(name)>(soname, #name);   \
    return real args;                                                                        \
  }
