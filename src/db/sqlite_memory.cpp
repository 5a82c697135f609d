// The memory SQLite works in: small blocks recycled on the thread that freed them.
//
// Debian's SQLite is built without its own small-block allocator (lookaside), so each
// statement prepared takes dozens of small blocks from the C allocator and gives them
// back when it is finalized; the statements are kept for the connection's life, but
// stepping them, the one-off ones of the migrations and SQLite's own work still allocate.
// glibc keeps only seven free blocks of one size per thread in its fastest cache, so
// most of those blocks went through its slower bins, which cost about a fifth of the
// instructions of a file's store reads and record. Here a freed block of up to 1 KiB
// stays with the thread that freed it, for the next request of its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db/sqlite_statement.h"

// A kept block is poisoned for AddressSanitizer until it is handed out again, so that a
// use of SQLite's memory after it was freed is still found in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KEEP_POISONED(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define TAKE_UNPOISONED(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define KEEP_POISONED(block, size) ((void)(block), (void)(size))
#define TAKE_UNPOISONED(block, size) ((void)(block), (void)(size))
#endif

namespace db::sql {
namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = 64;  // usable sizes 16, 32, ..., 1024 bytes
constexpr size_t kLargestKept = kGranule * kClasses;
// What one thread keeps at most: more than one store operation gives back at once, and
// little beside the store's own page cache.
constexpr size_t kMostBytesKept = 256 * 1024;
// Every block starts with its usable size, which SQLite asks for (xSize). Eight bytes
// keep the rest 8-byte aligned, as SQLite requires.
constexpr size_t kHeader = sizeof(uint64_t);

struct KeptBlock {
  KeptBlock* next;
};

// One thread's kept blocks, by size class. Trivially destructible, so that it can still
// be reached while the thread ends, after ReleaseAtThreadEnd has emptied it.
struct Kept {
  KeptBlock* heads[kClasses];
  size_t bytes;
  bool registered;  // ReleaseAtThreadEnd will empty it
  bool released;    // the thread is ending, or keeps nothing: nothing is kept any more
};
thread_local Kept kept;

struct ReleaseAtThreadEnd {
  ~ReleaseAtThreadEnd() {
    for (size_t size_class = 0; size_class < kClasses; ++size_class) {
      KeptBlock*& head = kept.heads[size_class];
      while (head != nullptr) {
        KeptBlock* block = head;
        TAKE_UNPOISONED(block, (size_class + 1) * kGranule);
        head = block->next;
        std::free(reinterpret_cast<char*>(block) - kHeader);
      }
    }
    kept.bytes = 0;
    kept.released = true;
  }
};

size_t class_of(size_t usable) {
  return usable <= kGranule ? 0 : (usable - 1) / kGranule;
}

size_t round_up(int bytes) {
  const auto size = static_cast<size_t>(bytes);
  if (size <= kLargestKept) return (class_of(size) + 1) * kGranule;
  return (size + 7) & ~size_t{7};
}

uint64_t& usable_size(void* block) {
  return *reinterpret_cast<uint64_t*>(static_cast<char*>(block) - kHeader);
}

void* allocate(int bytes) {
  const size_t usable = round_up(bytes);
  if (usable <= kLargestKept) {
    KeptBlock*& head = kept.heads[class_of(usable)];
    if (head != nullptr) {
      KeptBlock* block = head;
      TAKE_UNPOISONED(block, usable);
      head = block->next;
      kept.bytes -= usable;
      return block;
    }
  }
  auto* base = static_cast<char*>(std::malloc(kHeader + usable));
  if (base == nullptr) return nullptr;
  *reinterpret_cast<uint64_t*>(base) = usable;
  return base + kHeader;
}

void release(void* block) {
  if (block == nullptr) return;
  const size_t usable = usable_size(block);
  if (usable <= kLargestKept && !kept.released && kept.bytes + usable <= kMostBytesKept) {
    if (!kept.registered) {
      // The first block kept on this thread: its end gives them all back.
      static thread_local ReleaseAtThreadEnd release_at_end;
      (void)release_at_end;
      kept.registered = true;
    }
    KeptBlock*& head = kept.heads[class_of(usable)];
    auto* kept_block = static_cast<KeptBlock*>(block);
    kept_block->next = head;
    head = kept_block;
    kept.bytes += usable;
    KEEP_POISONED(kept_block, usable);
    return;
  }
  std::free(static_cast<char*>(block) - kHeader);
}

int size_of(void* block) {
  return block == nullptr ? 0 : static_cast<int>(usable_size(block));
}

void* reallocate(void* block, int bytes) {
  if (block != nullptr && round_up(bytes) <= usable_size(block)) return block;
  void* larger = allocate(bytes);
  if (larger == nullptr || block == nullptr) return larger;
  std::memcpy(larger, block, usable_size(block));
  release(block);
  return larger;
}

int start(void*) {
  return SQLITE_OK;
}

void stop(void*) {}

}  // namespace

void keep_no_blocks_on_this_thread() {
  kept.released = true;
}

void use_recycling_allocator() {
  static const sqlite3_mem_methods methods = {
      &allocate,
      &release,
      &reallocate,
      &size_of,
      [](int bytes) { return static_cast<int>(round_up(bytes)); },
      &start,
      &stop,
      nullptr,
  };
  (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

}  // namespace db::sql
