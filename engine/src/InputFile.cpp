#include "InputFile.h"

#include <algorithm>
#include <cstring>

namespace kovrel {

// The size can change after the open only because no block buffer exists before the first read.
InputFile::InputFile(std::string_view path, std::size_t blockSize) : InputFile(path) {
  blockSize_ = std::max<std::size_t>(blockSize, 1);
}

InputFile::InputFile(std::span<const std::uint8_t> bytes, std::size_t blockSize)
    : memory_(bytes), inMemory_(true) {
  blockSize_ = std::max<std::size_t>(blockSize, 1);
  openedLength_ = static_cast<std::int64_t>(bytes.size());
}

std::size_t InputFile::ReadMemory(std::int64_t offset, std::uint8_t* buffer,
                                  std::size_t size) const {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= memory_.size()) return 0;
  const std::size_t n = std::min(size, memory_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, memory_.data() + offset, n);
  return n;
}

void InputFile::Seek(std::int32_t offset) {
  if (offset < 0) throw ReadFailure{};
  position_ = offset;
}

void InputFile::ReadExact(std::uint8_t* buffer, std::size_t size) {
  if (!IsOpen()) throw ReadFailure{};
  // Most records lie in the block the one before them used.
  const Block& hot = blocks_[last_];
  if (position_ >= hot.start && hot.start >= 0 &&
      static_cast<std::size_t>(position_ - hot.start) + size <= hot.length) {
    if (size != 0) std::memcpy(buffer, hot.bytes.get() + (position_ - hot.start), size);
    position_ += static_cast<std::int64_t>(size);
    return;
  }
  // A record of a block or more (a code section, a packed image) goes
  // straight into the caller's buffer: no copy through the blocks, and one
  // read for all of it rather than one a block.
  if (size >= blockSize_) {
    const std::size_t got = ReadAt(position_, buffer, size);
    position_ += static_cast<std::int64_t>(got);
    if (got < size) throw ReadFailure{};
    return;
  }
  const auto blockSize = static_cast<std::int64_t>(blockSize_);
  while (size != 0) {
    const std::int64_t start = position_ / blockSize * blockSize;
    const Block& block = BlockAt(start);
    const auto at = static_cast<std::size_t>(position_ - start);
    // Only a block at the end of the file is short.
    if (at >= block.length) throw ReadFailure{};
    const std::size_t n = std::min(size, block.length - at);
    std::memcpy(buffer, block.bytes.get() + at, n);
    buffer += n;
    size -= n;
    position_ += static_cast<std::int64_t>(n);
    if (size != 0 && block.length < blockSize_) throw ReadFailure{};  // the file ends here
  }
}

const std::uint8_t* InputFile::ReadSpan(std::size_t size, std::uint8_t* scratch) {
  if (!IsOpen()) throw ReadFailure{};
  const auto blockSize = static_cast<std::int64_t>(blockSize_);
  const std::int64_t start = position_ / blockSize * blockSize;
  const auto at = static_cast<std::size_t>(position_ - start);
  if (at + size > blockSize_) {
    ReadExact(scratch, size);
    return scratch;
  }
  const Block& hot = blocks_[last_];
  const Block& block = hot.start == start ? hot : BlockAt(start);
  if (at + size > block.length) {
    // Past the end of the file: fails as the copying read does.
    ReadExact(scratch, size);
    return scratch;
  }
  position_ += static_cast<std::int64_t>(size);
  return block.bytes.get() + at;
}

const InputFile::Block& InputFile::BlockAt(std::int64_t start) {
  std::size_t victim = 0;
  for (std::size_t i = 0; i < kBlockCount; ++i) {
    Block& block = blocks_[i];
    if (block.start == start) {
      block.used = ++clock_;
      last_ = i;
      return block;
    }
    // Unused blocks have used 0 and the clock starts handing out 1, so they are filled before a
    // held one is replaced.
    if (block.used < blocks_[victim].used) victim = i;
  }
  Block& block = blocks_[victim];
  if (!block.bytes) block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(blockSize_);
  // If the read throws, the half-overwritten bytes must not be found under the old offset.
  block.start = -1;  // until the read below has succeeded
  block.length = ReadAt(start, block.bytes.get(), blockSize_);
  block.start = start;
  block.used = ++clock_;
  last_ = victim;
  return block;
}

std::size_t InputFile::ReadAt(std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::int64_t at = offset + static_cast<std::int64_t>(got);
    const std::size_t want = std::min(size - got, kLongestRead);
    const std::size_t n =
        inMemory_ ? ReadMemory(at, buffer + got, want) : ReadSome(at, buffer + got, want);
    if (n == 0) break;
    got += n;
    if (openedLength_ >= 0 && offset + static_cast<std::int64_t>(got) >= openedLength_) break;
  }
  return got;
}

}  // namespace kovrel
