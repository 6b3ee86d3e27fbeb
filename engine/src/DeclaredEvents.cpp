#include "DeclaredEvents.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "ObjectRecords.h"
#include "ReadingRules.h"

namespace kovrel {
namespace {

constexpr std::size_t kDescriptorPublicBytes = 0x08;
constexpr std::size_t kObjectPrivate = 0x0C;  // object info: -> private object
constexpr std::size_t kPrivateSize = 0x14;
constexpr std::size_t kPrivateEventCount = 0x12;  // u16: the Event statements
// More member names than any object has; a larger count is not read.
constexpr std::uint32_t kMaxNames = 0x4000;
// The pool between the last member name and the public bytes holds the
// event names not pooled before: a few hundred bytes in real programs.
constexpr std::uint32_t kMaxPool = 0x10000;
constexpr std::int64_t kScanChunk = std::int64_t{64} << 10;

bool Letter(std::uint8_t c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool IdentifierByte(std::uint8_t c) {
  return Letter(c) || (c >= '0' && c <= '9') || c == '_';
}
bool Text(std::uint8_t c) {
  return c >= 0x20 && c < 0x7F;
}

bool SameSection(const AddressMap& map, std::uint32_t a, std::uint32_t b) {
  if (!map.usesSections()) return map.OffsetOfAddress(a) >= 0 && map.OffsetOfAddress(b) >= 0;
  const auto sa = map.SectionOfAddress(a);
  const auto sb = map.SectionOfAddress(b);
  return sa && sb && sa->virtualAddress == sb->virtualAddress;
}

struct Candidate {
  std::uint32_t address;
  std::string name;
  bool pointedAt = false;
};

// Marks the candidates some u32 of the file holds the address of, at any
// byte offset: code pushes a text's address at any alignment.
void MarkPointedAt(InputFile& file, std::vector<Candidate>& candidates) {
  // Offsets the reads can reach.
  const std::int64_t length = std::min<std::int64_t>(file.OpenedLength(), INT32_MAX);
  if (length < 4) return;
  const auto [low, high] = std::minmax_element(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.address < b.address; });
  const std::uint32_t lowest = low->address, highest = high->address;
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(kScanChunk) + 3);
  for (std::int64_t at = 0; at + 4 <= length; at += kScanChunk) {
    // Three bytes more than a chunk: a value across its end is seen too.
    const auto size = static_cast<std::size_t>(std::min(kScanChunk + 3, length - at));
    file.Seek(static_cast<std::int32_t>(at));
    const std::uint8_t* bytes = file.ReadSpan(size, scratch.data());
    for (std::size_t i = 0; i + 4 <= size; ++i) {
      const std::uint32_t v = U32Le(bytes + i);
      if (v < lowest || v > highest) continue;
      for (Candidate& c : candidates)
        if (c.address == v) c.pointedAt = true;
    }
  }
}

}  // namespace

std::vector<std::string> DeclaredEventNames(InputFile& file, const AddressMap& map,
                                            const ModuleDescriptor& descriptor) {
  const auto offsetOf = [&](std::uint32_t address) { return map.OffsetOfAddress(address); };
  const auto info =
      RecordRead<kObjectPrivate + 4>(file, offsetOf(U32At<kDescriptorObjectInfo>(descriptor)));
  const auto privateObject = RecordRead<kPrivateSize>(file, offsetOf(U32At<kObjectPrivate>(info)));
  const std::uint16_t declared = U16At<kPrivateEventCount>(privateObject);
  const std::uint32_t publicBytes = U32At<kDescriptorPublicBytes>(descriptor);
  const std::uint32_t nameArray = U32At<kDescriptorMethodNames>(descriptor);
  const std::uint32_t nameCount = U32At<kDescriptorMethodCount>(descriptor);
  if (declared == 0 || nameArray == 0 || nameCount > kMaxNames) return {};

  // The highest member name below the public bytes: the pool goes on after it.
  std::uint32_t poolStart = 0;
  std::vector<std::uint8_t> slots(std::size_t{nameCount} * 4);
  file.Seek(offsetOf(nameArray));
  file.ReadExact(slots.data(), slots.size());
  for (std::uint32_t i = 0; i < nameCount; ++i) {
    const std::uint32_t pointer = U32Le(slots.data() + 4 * i);
    if (pointer == 0 || pointer >= publicBytes || pointer < poolStart ||
        !SameSection(map, pointer, nameArray))
      continue;
    Record<kNameBlockSize> block;
    try {
      block = RecordRead<kNameBlockSize>(file, offsetOf(pointer));
    } catch (const ReadFailure&) {
      continue;  // not a name the array keeps
    }
    if (!Letter(block[0])) continue;
    std::size_t length = 1;
    while (length < block.size() && IdentifierByte(block[length])) ++length;
    if (length == block.size() || block[length] != 0) continue;
    poolStart = pointer + static_cast<std::uint32_t>(length) + 1;
  }
  if (poolStart == 0 || poolStart >= publicBytes || publicBytes - poolStart > kMaxPool ||
      !SameSection(map, poolStart, publicBytes - 1))
    return {};

  std::vector<std::uint8_t> pool(publicBytes - poolStart);
  file.Seek(offsetOf(poolStart));
  file.ReadExact(pool.data(), pool.size());
  std::vector<Candidate> candidates;
  // Each text at a 4-aligned address, after a NUL or a byte that is no
  // text, padded with NULs to the next one.
  for (std::uint32_t address = (poolStart + 3) & ~std::uint32_t{3}; address < publicBytes;) {
    const std::size_t i = address - poolStart;
    const std::uint8_t before = i == 0 ? 0 : pool[i - 1];  // the member name's NUL
    std::size_t end = i;
    if (Letter(pool[i]) && (before == 0 || !Text(before)))
      while (end < pool.size() && IdentifierByte(pool[end])) ++end;
    const std::size_t padded =
        std::min(((poolStart + end + 4) & ~std::size_t{3}) - poolStart, pool.size());
    const bool nulPadded =
        end < pool.size() &&
        std::all_of(pool.begin() + static_cast<long>(end), pool.begin() + static_cast<long>(padded),
                    [](std::uint8_t c) { return c == 0; });
    if (end - i >= 2 && nulPadded) {
      candidates.push_back(
          {address, std::string(reinterpret_cast<const char*>(pool.data() + i), end - i)});
      address = poolStart + static_cast<std::uint32_t>(padded);
    } else {
      address += 4;
    }
  }
  if (candidates.size() < declared) return {};
  MarkPointedAt(file, candidates);
  std::vector<std::string> names;
  for (Candidate& c : candidates)
    if (!c.pointedAt) names.push_back(std::move(c.name));
  if (names.size() != declared) return {};
  return names;
}

}  // namespace kovrel
