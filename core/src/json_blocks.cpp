// The block allocator behind JSON arrays and member lists: blocks of a few
// sizes, kept per thread when freed and handed out again.
#include <cstddef>
#include <new>

#include "json_internal.h"
#include "zanthorix/json.h"

namespace zx::json {
namespace detail {

namespace {

// Block sizes: multiples of 64 bytes up to 1 KB, then 2 KB and 4 KB; larger
// requests go straight to the general allocator. A thread keeps at most
// kKeptBytes of free blocks in all.
constexpr std::size_t kGrain = 64;
constexpr int kFineSizes = 16;  // 64, 128, ..., 1024
constexpr int kBlockSizes = kFineSizes + 2;
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

int size_class(std::size_t bytes) {
  if (bytes <= kGrain * kFineSizes) return bytes == 0 ? 0 : static_cast<int>((bytes - 1) / kGrain);
  return bytes <= 2048 ? kFineSizes : bytes <= 4096 ? kFineSizes + 1 : kBlockSizes;
}

std::size_t block_size(int c) {
  return c < kFineSizes ? kGrain * static_cast<std::size_t>(c + 1) : std::size_t{2048} << (c - kFineSizes);
}

struct FreeBlock {
  FreeBlock* next;
};

struct BlockCache {
  FreeBlock* heads[kBlockSizes] = {};
  std::size_t kept_bytes = 0;

  ~BlockCache();
};

// Whether this thread's cache has been destroyed (thread exit): blocks freed
// after that, by values that outlive it, go to the general allocator.
thread_local bool cache_gone = false;

BlockCache::~BlockCache() {
  for (FreeBlock*& head : heads) {
    while (FreeBlock* b = head) {
      head = b->next;
      ::operator delete(b);
    }
  }
  cache_gone = true;
}

BlockCache& thread_cache() {
  thread_local BlockCache cache;
  return cache;
}

}  // namespace

// Under AddressSanitizer blocks are not recycled, so that it still sees
// every use after free.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

void* take_block(std::size_t bytes) {
  const int c = size_class(bytes);
  if (!kRecycle || c >= kBlockSizes) return ::operator new(bytes);
  if (!cache_gone) {
    BlockCache& cache = thread_cache();
    if (FreeBlock* b = cache.heads[c]) {
      cache.heads[c] = b->next;
      cache.kept_bytes -= block_size(c);
      return b;
    }
  }
  return ::operator new(block_size(c));
}

void give_block(void* block, std::size_t bytes) noexcept {
  const int c = size_class(bytes);
  if (kRecycle && c < kBlockSizes && !cache_gone) {
    BlockCache& cache = thread_cache();
    if (cache.kept_bytes + block_size(c) <= kKeptBytes) {
      auto* b = static_cast<FreeBlock*>(block);
      b->next = cache.heads[c];
      cache.heads[c] = b;
      cache.kept_bytes += block_size(c);
      return;
    }
  }
  ::operator delete(block);
}

template <class T>
T* RecyclingAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(take_block(n * sizeof(T)));
}

template <class T>
void RecyclingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  give_block(p, n * sizeof(T));
}

template struct RecyclingAllocator<Value>;
template struct RecyclingAllocator<Object::Member>;

}  // namespace detail
}  // namespace zx::json
