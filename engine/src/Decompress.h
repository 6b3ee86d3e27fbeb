// The compression libraries behind one seam: the NRV decoders of libucl, the
// raw LZMA decoder of liblzma and the Adler-32 sum. Nothing else of the
// engine sees their types.
#pragma once

#include <cstdint>
#include <span>

namespace kovrel {

enum class NrvMethod { k2b, k2d, k2e };

/// Properties of a raw LZMA1 stream (literal context and position bits,
/// position bits), each within the format's bounds.
struct LzmaProperties {
  std::uint32_t lc = 3;
  std::uint32_t lp = 0;
  std::uint32_t pb = 2;
};

enum class DecodeStatus {
  kOk,           // all of the input decoded to exactly all of the output
  kInputShort,   // the input ended before the output was full
  kOutputShort,  // the data go on beyond the output
  kInputLeft,    // the output is full, but input is left over
  kCorrupt,      // the stream breaks the format
};

/// Decodes an NRV stream of the 32-bit little-endian bit-buffer variant into
/// out with libucl's checking decoders; kOk only when in was consumed whole
/// and out filled exactly.
DecodeStatus DecodeNrv(NrvMethod method, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out);

/// Decodes a raw LZMA1 stream without an end marker, whose decoded size is
/// out.size(), into out; kOk only when in was consumed whole.
DecodeStatus DecodeLzma(const LzmaProperties& properties, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out);

/// The Adler-32 sum of bytes, continuing from adler (1 to start).
std::uint32_t Adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler = 1);

}  // namespace kovrel
