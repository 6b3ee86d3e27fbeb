// The analysed file: opened read-only and read through a few aligned blocks
// kept for the run. Never mapped: a file cut short under us must fail a read,
// not fault a page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kovrel {

/// Any failure up to and including the open.
struct OpenFailure {};
/// Any failure of a positioning, read or close once the file is open.
struct ReadFailure {};

class InputFile {
 public:
  /// Bytes in a block unless the opener says otherwise: a block is read
  /// whole, at a multiple of its size. All the records of a typical
  /// program lie in the first two.
  static constexpr std::size_t kBlockSize = std::size_t{16} << 10;
  /// Blocks kept at once; the least recently used one makes room.
  static constexpr std::size_t kBlockCount = 8;

  /// Opens an existing regular file for reading. Throws OpenFailure for an
  /// empty path, a missing or unreadable file, or anything but a regular
  /// file (a FIFO must not block the run).
  explicit InputFile(std::string_view path);
  /// The same, read in blocks of blockSize bytes (at least one): a reader
  /// that goes through most of the file makes fewer, longer reads.
  InputFile(std::string_view path, std::size_t blockSize);
  /// A file whose bytes are already in memory (a file given as bytes, an
  /// image unpacked in memory): read by the same rules, through the same
  /// blocks, with no system call. The bytes are not copied and must outlive
  /// this object.
  InputFile(std::span<const std::uint8_t> bytes, std::size_t blockSize);
  explicit InputFile(std::span<const std::uint8_t> bytes) : InputFile(bytes, kBlockSize) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Sets the read position; a negative offset fails here. Past the end is
  /// accepted: the next read comes up short.
  void Seek(std::int32_t offset);
  /// Copies exactly size bytes at the current position and advances it;
  /// fewer bytes in the file or a file-system error is a ReadFailure, after
  /// which the position is past the bytes that were there. A record of a
  /// block or more is read straight into buffer, not through the blocks.
  void ReadExact(std::uint8_t* buffer, std::size_t size);
  /// The same read without a copy where it can: when the bytes lie in one
  /// block, that block's own bytes (good until the next read or close);
  /// else they are copied to scratch, which must hold size bytes, and
  /// scratch is returned.
  const std::uint8_t* ReadSpan(std::size_t size, std::uint8_t* scratch);
  /// The file's length when it was opened (a file in memory: its size); -1
  /// when the system did not tell it.
  std::int64_t OpenedLength() const { return openedLength_; }
  /// Closes the file; a failing close is a ReadFailure. Idempotent.
  void Close();

 private:
  struct Block {
    std::int64_t start = -1;  // file offset of the first byte; -1 when unused
    std::size_t length = 0;   // bytes the file held there; short only at its end
    std::uint64_t used = 0;   // when last used, for choosing which to replace
    std::unique_ptr<std::uint8_t[]> bytes;
  };

  /// The block starting at start, read now unless it is held.
  const Block& BlockAt(std::int64_t start);
  /// Fills buffer from offset until it is full or the file ends; returns the
  /// bytes read. A file-system error is a ReadFailure.
  std::size_t ReadAt(std::int64_t offset, std::uint8_t* buffer, std::size_t size);
  /// Most bytes one system call is asked for.
  static constexpr std::size_t kLongestRead = std::size_t{1} << 30;
  /// One read system call at offset of at most kLongestRead bytes: the bytes
  /// it delivered, 0 at the end of the file; an error is a ReadFailure. One
  /// per platform.
  std::size_t ReadSome(std::int64_t offset, std::uint8_t* buffer, std::size_t size);

  /// ReadSome of the file in memory.
  std::size_t ReadMemory(std::int64_t offset, std::uint8_t* buffer, std::size_t size) const;
  /// Whether the file is open (memory: until Close).
  bool IsOpen() const { return native_ != -1 || inMemory_; }

  // A POSIX descriptor or a Windows HANDLE; -1 (INVALID_HANDLE_VALUE) when closed
  // or when the file is in memory.
  std::intptr_t native_ = -1;
  // The bytes of a file in memory, and whether it is open.
  std::span<const std::uint8_t> memory_;
  bool inMemory_ = false;
  // The file's length when it was opened, or -1: a read that reaches it has
  // met the end without a further call to learn so.
  std::int64_t openedLength_ = -1;
  std::int64_t position_ = 0;
  std::size_t blockSize_ = kBlockSize;
  std::array<Block, kBlockCount> blocks_;
  std::size_t last_ = 0;  // the block the previous read used
  std::uint64_t clock_ = 0;
};

}  // namespace kovrel
