/*
 * Opens each library once under a lock, keeps its handle by soname, and looks symbols up in it.
 */
#include "base/dynlib/lazy_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "base/error/error.hpp"

namespace j8::dynlib {

namespace {

std::mutex mu;
// Never deleted, so forwarded calls made while static objects are destroyed still find it.
std::map<std::string, void*, std::less<>>* handles = new std::map<std::string, void*, std::less<>>();

[[noreturn]] void fail(const char* soname) {
  const char* why = ::dlerror();
  throw j8::Error(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
}

}  // namespace

void* lazy_symbol(const char* soname, const char* symbol) {
  std::lock_guard lock(mu);
  auto it = handles->find(soname);
  if (it == handles->end()) {
    // Local: the library's names never stand in for anyone else's.
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    // Nothing is stored on failure, so a later call tries again.
    if (!h) fail(soname);
    it = handles->emplace(soname, h).first;
  }
  ::dlerror();
  void* f = ::dlsym(it->second, symbol);
  if (!f) fail(soname);
  return f;
}

}  // namespace j8::dynlib
