#include "bench/heap_counter.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's allocator under its own names: the replacements below count and
// hand over to it, so memory from either side may be freed by the other.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Static TLS: touching it never allocates, so malloc may use it.
thread_local heap::Tally tally;

void grow(std::int64_t bytes) {
  tally.bytes_in_use += bytes;
  if (tally.bytes_in_use > tally.peak_bytes) tally.peak_bytes = tally.bytes_in_use;
}

void* counted(void* block) {
  if (block != nullptr) {
    ++tally.allocations;
    grow(static_cast<std::int64_t>(malloc_usable_size(block)));
  }
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  tally.bytes_in_use -= static_cast<std::int64_t>(malloc_usable_size(block));
  __libc_free(block);
}

void* new_block(std::size_t size) {
  if (void* block = counted(__libc_malloc(size == 0 ? 1 : size))) return block;
  throw std::bad_alloc();
}

}  // namespace

heap::Tally heap::now() {
  return tally;
}

heap::Tally heap::reset_peak() {
  tally.peak_bytes = tally.bytes_in_use;
  return tally;
}

extern "C" {

void* malloc(std::size_t size) {
  return counted(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size) {
  return counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return malloc(size);
  const auto before = static_cast<std::int64_t>(malloc_usable_size(block));
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) {
    if (size == 0) tally.bytes_in_use -= before;  // glibc freed it
    return nullptr;
  }
  ++tally.allocations;
  grow(static_cast<std::int64_t>(malloc_usable_size(moved)) - before);
  return moved;
}

void free(void* block) {
  release(block);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* aligned = counted(__libc_memalign(alignment, size));
  if (aligned == nullptr) return ENOMEM;
  *block = aligned;
  return 0;
}

}  // extern "C"

void* operator new(std::size_t size) {
  return new_block(size);
}
void* operator new[](std::size_t size) {
  return new_block(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(__libc_malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(__libc_malloc(size == 0 ? 1 : size));
}
void operator delete(void* block) noexcept {
  release(block);
}
void operator delete[](void* block) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  release(block);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* block = counted(__libc_memalign(static_cast<std::size_t>(alignment), size))) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void operator delete(void* block, std::align_val_t) noexcept {
  release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  release(block);
}
