#pragma once
// How the allocators are set for this process's work.

namespace tessaroke::common {

// Fixes the sizes at which blocks are mapped on their own and at which a heap's free end goes
// back to the system. Left to itself the allocator raises both to the largest block freed so
// far, up to 32 and 64 MB: every scan thread's heap then keeps that much after the thread has
// gone, and a trim does not reach the heaps of threads. Turns off SQLite's allocation counts,
// which take one lock for the whole process. Called first thing, before any thread or database.
void tune_allocator();

// Hands what the heaps hold freed back to the system. It walks every heap, so callers keep it
// off hot paths. Nothing under the address sanitizer, whose heap is its own.
void return_freed_memory();

}  // namespace tessaroke::common
