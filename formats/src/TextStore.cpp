#include "kovrel/formats/TextStore.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kovrel::formats {
namespace {

// A million-control run needs only a few dozen blocks; the block number
// takes the top 11 bits of a reference, and the last one is never used, so
// no reference equals kNone. A block is a huge page's size.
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
    blocks_.push_back(NewBlock(size, false));
    sizes_.push_back(size);
    block = blocks_.size() - 1;
    at = 0;
  } else {
    if (blocks_.empty() || used_ + size > sizes_[current_]) {
      if (blocks_.size() >= kMaxBlocks) throw std::bad_alloc();
      std::size_t capacity = kBlockSize;
      bool huge = true;
      if (kind_ == Blocks::kPlain) {
        capacity = kPlainBlockSize;
        huge = false;
      } else if (blocks_.empty() && size <= kFirstBlockSize) {
        capacity = kFirstBlockSize;
        huge = false;
      }
      blocks_.push_back(NewBlock(capacity, huge));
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

// Aligned to its size, a large block can be backed by huge pages: Linux
// does so when asked, and a million-node run then takes a few hundred page
// faults for its texts instead of tens of thousands.
TextStore::Block TextStore::NewBlock(std::size_t size, bool aligned) {
  if (!aligned) return Block(new char[size], BlockDeleter{false});
  auto* bytes = static_cast<char*>(::operator new (size, std::align_val_t{kBlockSize}));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::madvise(bytes, size, MADV_HUGEPAGE);  // advice: without it, plain pages
#endif
  return Block(bytes, BlockDeleter{true});
}

void TextStore::BlockDeleter::operator()(char* bytes) const {
  if (aligned) {
    ::operator delete (bytes, std::align_val_t{kBlockSize});
  } else {
    delete[] bytes;
  }
}

}  // namespace kovrel::formats
