// Giving memory freed after a burst back to the kernel.
#pragma once

namespace j8::async {

// Hands the memory the allocator keeps free back to the kernel now: after
// a burst that will not soon come again (a folder walk's listings). On
// mimalloc, what the calling thread's heap holds free, so the thread that
// allocated the memory frees it and calls this; on glibc, every arena's.
// Costs a pass over the heap: once per burst, not per request.
void give_back_free_memory();

// Drops this process's resident pages of the program's and libraries'
// read-only file mappings (code, constants): after big work that ran code
// the daemon seldom runs again, whose pages would otherwise count in the
// resident size for good. Only segments never written are dropped, so each
// page comes back from the file as it was, at its next use, as it would
// after the kernel reclaimed it; written ones (relocated data, variables)
// are left alone.
void give_back_program_pages();

// While one lives, memory freed on any thread goes back to the kernel as
// soon as its heap's thread next looks, instead of being kept a while for
// the next burst: for big work that spreads its allocations over many
// threads (a scan pass), whose heaps would otherwise keep what they freed
// until they look again, which parked and ended threads never do. Freed
// memory is kept again once the last one goes.
class PromptFreeing {
 public:
  PromptFreeing();
  ~PromptFreeing();
  PromptFreeing(const PromptFreeing&) = delete;
  PromptFreeing& operator=(const PromptFreeing&) = delete;
};

}  // namespace j8::async
