// Files packed by UPX: recognised by the pack header and its checksum,
// checked against every bound before anything is allocated, decompressed,
// unfiltered and rebuilt into the image as Windows loads it (sections at
// their addresses, imports named, resources in place), read from the packed
// file without writing anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "InputFile.h"
#include "kovrel/ResultSink.h"

namespace kovrel {

/// The largest image an unpacking builds unless told otherwise.
inline constexpr std::size_t kMaxUnpackedImage = std::size_t{1} << 30;

struct UpxReading {
  enum class Outcome {
    kNotPacked,  // no pack header whose checksum holds: read the file as it is
    kUnpacked,   // image holds the program as loaded
    kRefused,    // packed, but a check failed: reason says which
  };
  Outcome outcome = Outcome::kNotPacked;
  /// What the pack header says (kUnpacked; as far as it was read for kRefused).
  PackingFacts facts;
  /// A few words for the refusal's line ("checksum", "method 7", ...).
  std::string reason;
  /// The image from RVA 0 to its SizeOfImage: the packed file's DOS header,
  /// the original PE header with a section table whose raw data lie at the
  /// sections' addresses, and every section as loaded.
  std::vector<std::uint8_t> image;
};

/// Looks for a UPX pack header in packed and, when one is there, unpacks
/// the image. A read of the packed file that fails before the pack header
/// was found means the file is not packed; one that fails after it, a
/// refusal. Throws only when memory runs out. maxImage bounds the image and
/// the compressed data that are read.
UpxReading ReadUpxImage(InputFile& packed, std::size_t maxImage = kMaxUnpackedImage);

/// "NRV2B", "NRV2D", "NRV2E", "LZMA" for the pack header's method byte;
/// empty for any other.
std::string_view UpxMethodName(std::uint8_t method);

}  // namespace kovrel
