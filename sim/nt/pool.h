// Tagged pool with a ledger. Blocks live in real kernel memory on scattered physical pages: small
// blocks are carved from pool pages (16-byte aligned, each in a slot of a power-of-two size), larger
// ones get whole pages of their own (page aligned, followed by an unmapped guard page). The ledger
// counts what is outstanding per tag and in total, so a test can prove that a teardown freed everything.
// Misuse stops the machine with BAD_POOL_CALLER (0xC2); parameter 1 says which misuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim::nt {

class Kernel;

constexpr ULONG kBadPoolCaller = 0xC2;
enum : ULONG_PTR {
  kPoolAllocIrql = 0x08,      // allocation above DISPATCH_LEVEL, or paged pool at it: P2 irql, P3 type, P4 size
  kPoolFreeIrql = 0x09,       // free above DISPATCH_LEVEL, or paged pool at it: P2 irql, P3 type, P4 address
  kPoolTagMismatch = 0x0A,    // tagged free with another tag: P2 address, P3 tag given, P4 tag of the block
  kPoolDoubleFree = 0x07,     // block already freed: P2 address
  kPoolUnknownAddress = 0x46, // not the start of a pool block: P2 address
};
constexpr ULONG kMustSucceedPoolEmpty = 0x41;

// "None": the tag of untagged allocations.
constexpr ULONG kPoolTagNone = 0x656E6F4E;

// Builds a tag from its four characters as they appear in memory ("Mdl " -> 'M','d','l',' ').
constexpr ULONG PoolTag(const char (&s)[5]) {
  return static_cast<ULONG>(static_cast<unsigned char>(s[0])) | static_cast<ULONG>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<ULONG>(static_cast<unsigned char>(s[2])) << 16 | static_cast<ULONG>(static_cast<unsigned char>(s[3])) << 24;
}
std::string PoolTagText(ULONG tag);

class Pool {
 public:
  explicit Pool(Kernel& k);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // What ExAllocatePoolWithTag / ExFreePoolWithTag do. `type` is a POOL_TYPE value. A free with no tag
  // (ExFreePool) skips the tag check.
  void* allocate(int type, std::size_t bytes, ULONG tag);
  void free(void* p, std::optional<ULONG> tag);

  // ---- the ledger ----
  std::uint64_t bytes(ULONG tag) const;
  std::uint64_t blocks(ULONG tag) const;
  std::uint64_t total_bytes() const;
  std::uint64_t total_blocks() const;
  struct Block {
    void* address = nullptr;
    std::size_t size = 0;
    ULONG tag = 0;
    int type = 0;
  };
  std::optional<Block> find(const void* p) const;  // the live block that starts at p
  std::vector<Block> live() const;                 // every outstanding block, by address
  std::string report() const;                      // outstanding blocks per tag, one line each

  // ---- failure injection: the next `n` allocations (only those with `tag` and of `bytes`, when given)
  // return null ----
  void fail_next(unsigned n, std::optional<ULONG> tag = std::nullopt, std::optional<std::size_t> bytes = std::nullopt);
  unsigned failures_pending() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt
