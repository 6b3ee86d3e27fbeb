// The analysis engine: one operation, AnalyzeFile, and the shared helpers
// whose results front ends and tests rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kovrel/ResultSink.h"
#include "kovrel/Source.h"
#include "kovrel/Text.h"

namespace kovrel {

class TypeLibraryFolders;

/// Stored addresses become file offsets by subtracting this on 32 bits.
inline constexpr std::uint32_t FixedImageBase = 0x400000;

/// The two run-level error lines.
inline constexpr std::string_view kOpenFailureLine = "ERROR: Cannot open file.";
inline constexpr std::string_view kReadFailureLine = "ERROR: internal error.";
/// Every error line a run can write begins with this.
inline constexpr std::string_view kErrorPrefix = "ERROR: ";

/// Analyses the file at path (UTF-8 or native bytes; may be empty), writing
/// every step and result through sink. Returns when the run has ended; the
/// file is closed on every ending. Only an exception thrown by the sink while
/// the run clears its panes, announces the file or writes its error line
/// leaves this function.
void AnalyzeFile(std::string_view path, ResultSink& sink);

/// Most result nodes one run builds: the root, the modules and the controls.
/// Far above any real program, it bounds what a hostile file can demand (a
/// hundred kilobytes can point many modules at one huge control array). A
/// run that would build more ends as if memory ran out: "ERROR: internal
/// error.", with the nodes built so far kept.
inline constexpr std::size_t kMaxResultNodes = std::size_t{1} << 22;

/// How a run reads the file.
struct AnalyzeOptions {
  /// The rules exactly as first written: stored addresses minus 0x400000
  /// with no section table, the VB6 anchor search only, and both handler
  /// slots shown as read whether the control has them or not. For
  /// comparing with older output; real VB5 programs and 512-byte-aligned
  /// files are misread under it.
  bool literal = false;
  /// Most nodes the run builds (at least 1 is used).
  std::size_t maxNodes = kMaxResultNodes;
  /// Where the program description looks up ActiveX controls' events by
  /// name; none: only the program itself is asked.
  std::shared_ptr<const TypeLibraryFolders> typeLibraries = nullptr;
  /// A file packed by UPX is unpacked in memory and its image read in its
  /// place (nothing is written, nothing run); the log says so in a line
  /// after the first. Off, or under literal, the file is read as it is.
  bool unpack = true;
};

/// AnalyzeFile with other options.
void AnalyzeFile(std::string_view path, ResultSink& sink, const AnalyzeOptions& options);

/// AnalyzeFile of a path or of bytes in memory: the log and the root node
/// call the file by source.name().
void AnalyzeFile(const Source& source, ResultSink& sink, const AnalyzeOptions& options = {});

/// File offset of a stored address under the fixed-base rule: address -
/// FixedImageBase with 32-bit wrap-around, taken as signed. Negative offsets
/// cannot be read. Runs use it for addresses no section maps.
constexpr std::int32_t OffsetOfAddress(std::uint32_t address) {
  return static_cast<std::int32_t>(address - FixedImageBase);
}

}  // namespace kovrel
