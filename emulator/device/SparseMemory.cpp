/*
 * Tracks flash in two maps: 256-byte pages holding programmed bytes with a written bit for each,
 * and intervals that were erased and still await programming. Erasing clears bits in the first and
 * adds to the second; programming does the reverse, byte by byte. Fresh memory reads 0xFF but has
 * no ready interval, so programming it without an erase is counted.
 */
#include "device/SparseMemory.h"

#include <algorithm>

namespace mirel {

void SparseMemory::Erase(uint32_t start, uint64_t length) {
  if (length >= kSpaceSize) {
    m_pages.clear();
    m_ready.clear();
    m_ready[0] = kSpaceSize;
    return;
  }
  // The 64-bit sum keeps the carry: start 0xFFFFFF00 with length 0x200 ends at 0x100000100, so the
  // top 256 bytes and then [0, 0x100) are erased.
  const uint64_t end = uint64_t{start} + length;
  if (end <= kSpaceSize) {
    EraseLinear(start, end);
    MarkReady(start, end);
  } else {  // wraps past the top of the address space
    EraseLinear(start, kSpaceSize);
    MarkReady(start, kSpaceSize);
    EraseLinear(0, end - kSpaceSize);
    MarkReady(0, end - kSpaceSize);
  }
}

void SparseMemory::EraseLinear(uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  // Rounding down finds the page that begin falls inside. Only existing pages are visited, so a
  // huge range over few pages stays cheap.
  const uint32_t firstBase = static_cast<uint32_t>(begin - begin % kPageSize);
  for (auto it = m_pages.lower_bound(firstBase); it != m_pages.end() && it->first < end;) {
    const uint64_t base = it->first;
    const uint64_t from = std::max(begin, base) - base;
    const uint64_t to = std::min(end, base + kPageSize) - base;
    Page& page = it->second;
    for (uint64_t i = from; i < to; ++i) {
      page.data[i] = kErasedByte;
      page.written.reset(i);
    }
    it = page.written.none() ? m_pages.erase(it) : std::next(it);
  }
}

void SparseMemory::MarkReady(uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  // Swallow every interval that overlaps or touches [begin, end).
  auto it = m_ready.upper_bound(begin);
  if (it != m_ready.begin()) {
    auto prev = std::prev(it);
    // Ends are exclusive, so equality means touching: [0, 0x100) and [0x100, 0x200) merge, keeping
    // intervals non-adjacent.
    if (prev->second >= begin) it = prev;
  }
  while (it != m_ready.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = m_ready.erase(it);
  }
  m_ready[begin] = end;
}

bool SparseMemory::TakeReady(uint32_t address) {
  auto it = m_ready.upper_bound(address);
  if (it == m_ready.begin()) return false;
  --it;
  const uint64_t begin = it->first;
  const uint64_t end = it->second;
  if (address >= end) return false;
  m_ready.erase(it);
  // Taking 0x10 from [0, 0x100) leaves [0, 0x10) and [0x11, 0x100); an empty side is not stored.
  if (begin < address) m_ready[begin] = address;
  if (uint64_t{address} + 1 < end) m_ready[uint64_t{address} + 1] = end;
  return true;
}

size_t SparseMemory::Program(uint32_t address, const uint8_t* data, size_t length) {
  size_t notReady = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);  // wraps
    // A byte that was not ready is counted but still overwritten.
    if (!TakeReady(at)) ++notReady;
    Page& page = m_pages[at - at % kPageSize];
    page.data[at % kPageSize] = data[i];
    page.written.set(at % kPageSize);
  }
  return notReady;
}

uint8_t SparseMemory::At(uint32_t address) const {
  auto it = m_pages.find(address - address % kPageSize);
  return it == m_pages.end() ? kErasedByte : it->second.data[address % kPageSize];
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> SparseMemory::WrittenRanges() const {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ranges;
  uint64_t nextAddress = kSpaceSize;  // address just past the last stretch
  for (const auto& [base, page] : m_pages) {
    for (size_t i = 0; i < kPageSize; ++i) {
      // The bit decides, not the value: a programmed 0xFF belongs to a stretch.
      if (!page.written.test(i)) continue;
      const uint64_t at = uint64_t{base} + i;
      if (ranges.empty() || at != nextAddress) ranges.emplace_back(static_cast<uint32_t>(at), std::vector<uint8_t>{});
      ranges.back().second.push_back(page.data[i]);
      nextAddress = at + 1;
    }
  }
  return ranges;
}

}  // namespace mirel
