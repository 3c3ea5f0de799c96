#include "core/memory.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace murmelo::core {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// With the allocator set to keep freed memory (as the program runs), a decode's worth of freed heap stays
// resident until it is handed back; after that it is the system's again.
TEST(Memory, FreedHeapKeptForReuseIsHandedBackOnRequest) {
  keep_freed_memory_for_reuse();
  constexpr std::size_t kBlock = 256 << 10;  // below the heap-block limit: taken from the heap
  constexpr std::size_t kBlocks = 128;       // 32 MiB, within what the heap keeps
  constexpr std::size_t kMiB = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    std::memset(blocks.back().get(), 1, kBlock);
  }
  blocks.clear();
  const std::size_t kept = resident_bytes();
  return_freed_memory();
  const std::size_t after = resident_bytes();
  EXPECT_GT(kept, after + 16 * kMiB) << "resident before " << kept / kMiB << " MiB, after " << after / kMiB;
}

}  // namespace
}  // namespace murmelo::core
