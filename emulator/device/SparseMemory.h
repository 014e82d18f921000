// The device's 4 GiB flash, kept sparse: only programmed bytes take room,
// so that erasing the whole address space costs nothing. Not thread-safe;
// MirelDevice guards it.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace mirel {

class SparseMemory {
 public:
  static constexpr uint8_t kErasedByte = 0xFF;
  static constexpr uint64_t kSpaceSize = uint64_t{1} << 32;

  // Sets [start, start + length) to 0xFF, wrapping at 2^32. A length of
  // kSpaceSize (or more) erases everything. Erased bytes become ready to
  // be programmed.
  void Erase(uint32_t start, uint64_t length);

  // Writes bytes from address on (wrapping at 2^32). Returns how many of
  // them went into locations that were not ready (never erased, or
  // programmed since the last erase).
  size_t Program(uint32_t address, const uint8_t* data, size_t length);

  uint8_t At(uint32_t address) const;
  // Written (programmed, not since erased) stretches, ascending.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> WrittenRanges() const;

 private:
  static constexpr size_t kPageSize = 256;
  struct Page {
    std::array<uint8_t, kPageSize> data;
    std::bitset<kPageSize> written;
    Page() { data.fill(kErasedByte); }
  };

  // Both work on [begin, end) with end <= kSpaceSize.
  void EraseLinear(uint64_t begin, uint64_t end);
  void MarkReady(uint64_t begin, uint64_t end);
  bool TakeReady(uint32_t address);  // true if it was ready

  std::map<uint32_t, Page> m_pages;  // key: page base address
  // Ready (erased, not yet programmed) intervals: begin -> end, disjoint,
  // not adjacent.
  std::map<uint64_t, uint64_t> m_ready;
};

}  // namespace mirel
