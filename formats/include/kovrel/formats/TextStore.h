// The texts of one result tree: captions and property lines appended one
// after another in fixed blocks, each found by a 32-bit reference. kovrel-dump's
// recording and the window's tree both keep theirs here, so a run of a
// million controls costs a few large blocks, not an allocation per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kovrel::formats {

class TextStore final {
 public:
  /// No text; never a reference Add or AppendLine returns.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// How the store takes its memory.
  enum class Blocks {
    /// 64 KiB, then blocks of 2 MiB: few allocations for a process that
    /// records a run once and exits.
    kLarge,
    /// Plain blocks of 1 MiB: memory follows the texts, for a tree that
    /// stays open.
    kPlain,
  };

  explicit TextStore(Blocks blocks = Blocks::kLarge);
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  /// Stores text (any bytes); returns its reference. Throws std::bad_alloc
  /// when the store is full (4 GiB) and std::length_error for a text of
  /// 4 GiB or more.
  std::uint32_t Add(std::string_view text);
  /// The text at ref, as stored; valid until Clear.
  std::string_view Text(std::uint32_t ref) const;

  /// Stores a line of a list, after the line last (kNone: the list's first);
  /// returns its reference. Lines of several lists may interleave.
  std::uint32_t AppendLine(std::string_view text, std::uint32_t last);
  /// The line at ref, as stored.
  std::string_view Line(std::uint32_t ref) const;
  /// The line after ref in its list, or kNone after the last.
  std::uint32_t NextLine(std::uint32_t ref) const;

  /// Forgets every text and frees the memory.
  void Clear();
  /// Bytes held, for the benchmarks.
  std::size_t Capacity() const;

 private:
  std::uint32_t Store(std::string_view text, std::size_t link);
  std::string_view TextAt(std::uint32_t ref, std::size_t link) const;
  char* At(std::uint32_t ref) const;

  using Block = std::unique_ptr<char[]>;

  Blocks kind_;
  std::vector<Block> blocks_;
  std::vector<std::size_t> sizes_;
  std::size_t current_ = 0;  // the block new texts go into
  std::size_t used_ = 0;     // bytes used of it
};

}  // namespace kovrel::formats
