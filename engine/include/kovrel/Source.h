// What an operation reads: a file named by its path, or a file's bytes
// already in memory (a pipe read whole, a buffer handed over by a script).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kovrel {

/// A file to read. Holds no copy: the path's text or the bytes must outlive
/// every operation given it. Bytes are read by the same rules as a file
/// with those bytes, and never written to disk.
class Source {
 public:
  /// The file at path (UTF-8 or native bytes).
  static Source Path(std::string_view path) { return Source(path, {}, false); }
  /// A file's bytes, called name wherever the run shows a path (the log's
  /// "Analyzing" line, the root node): "-" for standard input, say.
  static Source Bytes(std::span<const std::uint8_t> bytes, std::string_view name) {
    return Source(name, bytes, true);
  }

  /// The path, or the name the bytes were given.
  std::string_view name() const { return name_; }
  /// Whether the file is in memory rather than at a path.
  bool inMemory() const { return inMemory_; }
  /// The bytes of a file in memory; empty for a path.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Source(std::string_view name, std::span<const std::uint8_t> bytes, bool inMemory)
      : name_(name), bytes_(bytes), inMemory_(inMemory) {}

  std::string_view name_;
  std::span<const std::uint8_t> bytes_;
  bool inMemory_;
};

}  // namespace kovrel
