/*
 * Unpacks NRV and LZMA data into a buffer whose size must be exactly the unpacked size, and
 * computes Adler-32 checksums. Both decoders translate their library's results into the same
 * DecodeStatus values, telling apart input that ends early, output without enough room, leftover
 * input and corrupt data. Lack of memory, or a UCL library that fails to start, is thrown as
 * bad_alloc instead, since it says nothing about the data.
 */
#include "Decompress.h"

#include <lzma.h>
#include <ucl/ucl.h>

#include <algorithm>
#include <limits>
#include <new>

namespace kovrel {
namespace {

// The static runs ucl_init once, on first use, and keeps its result, so a failure is not retried.
bool UclReady() {
  static const bool ready = ucl_init() == UCL_E_OK;
  return ready;
}

}  // namespace

DecodeStatus DecodeNrv(NrvMethod method, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) {
  if (!UclReady()) throw std::bad_alloc();
  // UCL counts in ucl_uint; a larger size would be cut by the casts below.
  if (in.size() > std::numeric_limits<ucl_uint>::max() ||
      out.size() > std::numeric_limits<ucl_uint>::max())
    return DecodeStatus::kCorrupt;
  const auto decode = method == NrvMethod::k2b   ? ucl_nrv2b_decompress_safe_le32
                      : method == NrvMethod::k2d ? ucl_nrv2d_decompress_safe_le32
                                                 : ucl_nrv2e_decompress_safe_le32;
  // Goes in as the room available and comes back as the number of bytes written.
  auto written = static_cast<ucl_uint>(out.size());
  const int status =
      decode(in.data(), static_cast<ucl_uint>(in.size()), out.data(), &written, nullptr);
  switch (status) {
    case UCL_E_OK:
      // The decoder does not know how much it should write: only that it
      // did not write more than there was room for.
      return written == out.size() ? DecodeStatus::kOk : DecodeStatus::kInputShort;
    case UCL_E_INPUT_OVERRUN: return DecodeStatus::kInputShort;
    case UCL_E_OUTPUT_OVERRUN: return DecodeStatus::kOutputShort;
    case UCL_E_INPUT_NOT_CONSUMED: return DecodeStatus::kInputLeft;
    default: return DecodeStatus::kCorrupt;
  }
}

DecodeStatus DecodeLzma(const LzmaProperties& properties, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) {
  lzma_options_lzma options{};
  options.lc = properties.lc;
  options.lp = properties.lp;
  options.pb = properties.pb;
  // No dictionary size is stored; none larger than the data is ever needed.
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(out.size(), LZMA_DICT_SIZE_MIN, std::uint32_t{1} << 30));
  options.ext_flags = 0;  // no end marker
  // With no end marker, this size is what tells the decoder where the data ends.
  lzma_set_ext_size(options, out.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&stream, filters);
  if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
  // Property values the library does not accept end here, before any input is decoded.
  if (init != LZMA_OK) return DecodeStatus::kCorrupt;
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  // One call is enough: the whole input and the whole output buffer are supplied at once.
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  const std::size_t left = stream.avail_in;
  const std::uint64_t decoded = stream.total_out;
  lzma_end(&stream);
  if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (ret == LZMA_STREAM_END)
    return decoded != out.size() ? DecodeStatus::kInputShort
           : left != 0           ? DecodeStatus::kInputLeft
                                 : DecodeStatus::kOk;
  // The decoder stopped before reaching an end. A full output means it wanted more room; otherwise
  // it ran out of input.
  if (ret == LZMA_OK || ret == LZMA_BUF_ERROR)
    return decoded == out.size() ? DecodeStatus::kOutputShort : DecodeStatus::kInputShort;
  return DecodeStatus::kCorrupt;
}

// Passing an earlier result as adler continues that checksum, which is also how the pieces are
// joined; empty input returns it unchanged.
std::uint32_t Adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler) {
  // In pieces a ucl_uint can count.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kPiece);
    adler = ucl_adler32(adler, bytes.data(), static_cast<ucl_uint>(n));
    bytes = bytes.subspan(n);
  }
  return adler;
}

}  // namespace kovrel
