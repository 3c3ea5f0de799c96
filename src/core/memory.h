// Process-wide tuning of the C library's allocator.
#pragma once

namespace murmelo::core {

// Keeps memory that large jobs free (a speech decode frees and takes again a few megabytes each time) in
// the process for the next job, instead of handing it back to the system and faulting it in again page by
// page: blocks up to 8 MiB come from the heap, and up to 64 MiB of free heap is kept. All threads share one
// heap, so `return_freed_memory` reaches what any of them freed. Call it before other threads start (a
// thread that allocated before keeps its own heap); safe from any thread, any number of times, only the
// first call acts.
void keep_freed_memory_for_reuse();

// Hands the free memory of every heap back to the system, keeping none. For the end of a dictation, once its
// text is delivered: the memory kept for the next decode would otherwise stay the program's all day, and
// each long recording raised that mark. Costs a few milliseconds and a fault per page the next decode takes.
void return_freed_memory();

}  // namespace murmelo::core
