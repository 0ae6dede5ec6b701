// Giving memory freed after a burst back to the kernel.
#pragma once

namespace j8::async {

// Hands the memory the allocator keeps free back to the kernel now: after
// a burst that will not soon come again (a folder walk's listings). On
// mimalloc, what the calling thread's heap holds free, so the thread that
// allocated the memory frees it and calls this; on glibc, every arena's.
// Costs a pass over the heap: once per burst, not per request.
void give_back_free_memory();

}  // namespace j8::async
