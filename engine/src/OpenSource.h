// Where every operation opens what it reads: a path or bytes in memory,
// behind the one InputFile the stages read through; and, when UPX packed
// the file, its image unpacked in memory and read in its place by the same
// rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InputFile.h"
#include "kovrel/Engine.h"
#include "kovrel/Source.h"

namespace kovrel {

/// The file of a source, open for reading until Close or destruction.
class OpenedSource {
 public:
  /// Throws OpenFailure as InputFile's constructor does for a path; bytes
  /// in memory always open.
  OpenedSource(const Source& source, std::size_t blockSize);
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;

  /// Unless options.literal is set or options.unpack is not, looks for a
  /// UPX pack header and, when there is one, unpacks the image: from then
  /// on file() reads it, its file offsets being its addresses relative to
  /// the image. The packed file stays open, read-only. Returns false when
  /// the file is packed but does not unpack; refusal() then says why.
  /// Throws only when memory runs out.
  bool Unpack(const AnalyzeOptions& options);

  /// What the operation reads: the unpacked image, or the file itself.
  InputFile& file() { return unpacked_ ? *unpacked_ : *file_; }
  /// Set once the file was unpacked.
  const std::optional<PackingFacts>& packing() const { return packing_; }
  /// The error line's text (without "ERROR: ") for a file that is packed
  /// but does not unpack.
  const std::string& refusal() const { return refusal_; }

  /// Closes the file; a failing close is a ReadFailure. Idempotent.
  void Close();

 private:
  std::optional<InputFile> file_;
  std::size_t blockSize_;
  std::vector<std::uint8_t> image_;
  std::optional<InputFile> unpacked_;
  std::optional<PackingFacts> packing_;
  std::string refusal_;
};

/// The log line of a file read unpacked: "Packed with UPX 3.91 (NRV2E,
/// filter 26): read unpacked in memory."
std::string PackedLine(const PackingFacts& facts);

}  // namespace kovrel
