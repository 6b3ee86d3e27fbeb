#include "kovrel/formats/TextStore.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace kovrel::formats {
namespace {

// A million-control run needs only a few dozen blocks; the block number
// takes the top 11 bits of a reference, and the last one is never used, so
// no reference equals kNone. The blocks are plain memory, not huge pages:
// after other programs the kernel at times clears each huge page slowly, and
// the large project's --code --json then took 54 to 60 ms rather than 45.
constexpr std::size_t kBlockShift = 21;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
constexpr std::size_t kOffsetMask = kBlockSize - 1;
constexpr std::size_t kMaxBlocks = (std::size_t{1} << (32 - kBlockShift)) - 1;
// Enough for a typical program's texts; a small run touches no more.
constexpr std::size_t kFirstBlockSize = std::size_t{64} << 10;
constexpr std::size_t kPlainBlockSize = std::size_t{1} << 20;
// A line begins with the reference of the next line of its list.
constexpr std::size_t kLink = sizeof(std::uint32_t);

// Lengths take seven bits a byte: any byte may occur inside a text.
std::size_t LengthSize(std::size_t length) {
  std::size_t n = 1;
  while (length >>= 7) ++n;
  return n;
}

}  // namespace

TextStore::TextStore(Blocks blocks) : kind_(blocks) {}
TextStore::~TextStore() = default;

std::uint32_t TextStore::Add(std::string_view text) {
  return Store(text, 0);
}

std::string_view TextStore::Text(std::uint32_t ref) const {
  return TextAt(ref, 0);
}

std::uint32_t TextStore::AppendLine(std::string_view text, std::uint32_t last) {
  const std::uint32_t ref = Store(text, kLink);
  std::memcpy(At(ref), &kNone, kLink);
  if (last != kNone) std::memcpy(At(last), &ref, kLink);
  return ref;
}

std::string_view TextStore::Line(std::uint32_t ref) const {
  return TextAt(ref, kLink);
}

std::uint32_t TextStore::NextLine(std::uint32_t ref) const {
  std::uint32_t next;
  std::memcpy(&next, At(ref), kLink);
  return next;
}

void TextStore::Clear() {
  blocks_.clear();
  sizes_.clear();
  current_ = used_ = 0;
}

std::size_t TextStore::Capacity() const {
  std::size_t n = 0;
  for (const std::size_t size : sizes_) n += size;
  return n;
}

std::uint32_t TextStore::Store(std::string_view text, std::size_t link) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("text too long");
  }
  const std::size_t size = link + LengthSize(text.size()) + text.size();
  std::size_t block = current_;
  std::size_t at = used_;
  const std::size_t blockSize = kind_ == Blocks::kPlain ? kPlainBlockSize : kBlockSize;
  if (size > blockSize) {
    // An oversized text gets a block of its own; the current block stays in use.
    if (blocks_.size() >= kMaxBlocks) throw std::bad_alloc();
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    sizes_.push_back(size);
    block = blocks_.size() - 1;
    at = 0;
  } else {
    if (blocks_.empty() || used_ + size > sizes_[current_]) {
      if (blocks_.size() >= kMaxBlocks) throw std::bad_alloc();
      std::size_t capacity = kBlockSize;
      if (kind_ == Blocks::kPlain) {
        capacity = kPlainBlockSize;
      } else if (blocks_.empty() && size <= kFirstBlockSize) {
        capacity = kFirstBlockSize;
      }
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity));
      sizes_.push_back(capacity);
      current_ = blocks_.size() - 1;
      used_ = 0;
    }
    block = current_;
    at = used_;
    used_ += size;
  }
  char* out = blocks_[block].get() + at + link;
  std::size_t length = text.size();
  do {
    const auto low = static_cast<char>(length & 0x7F);
    length >>= 7;
    *out++ = static_cast<char>(low | (length != 0 ? 0x80 : 0));
  } while (length != 0);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return static_cast<std::uint32_t>(block << kBlockShift | at);
}

std::string_view TextStore::TextAt(std::uint32_t ref, std::size_t link) const {
  const char* p = At(ref) + link;
  std::size_t length = 0;
  int shift = 0;
  std::uint8_t byte = 0;
  do {
    byte = static_cast<std::uint8_t>(*p++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  return {p, length};
}

char* TextStore::At(std::uint32_t ref) const {
  return blocks_[ref >> kBlockShift].get() + (ref & kOffsetMask);
}

}  // namespace kovrel::formats
