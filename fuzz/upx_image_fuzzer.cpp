// libFuzzer target: any bytes, as a file, through the UPX unpacker. The
// pack header's checksum and both Adler-32 sums are made to hold first, so
// mutations get past them to the decoder, the original headers and the
// rebuild. Aborts when the unpacker breaks a rule it keeps for any input:
// - it returns (it throws only when memory runs out, and the image is
//   bounded far below the limit);
// - an unpacked image is there, within the bound, and starts with "MZ";
// - a refusal has a reason and no image; a file not packed has no image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Decompress.h"
#include "InputFile.h"
#include "UpxImage.h"

namespace {

// Images beyond this are refused: runs stay fast and small.
constexpr std::size_t kMaxImage = std::size_t{16} << 20;

void Check(bool ok, const char* rule) {
  if (!ok) {
    std::fprintf(stderr, "upx_image_fuzzer: %s\n", rule);
    std::abort();
  }
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void FixChecksum(std::vector<std::uint8_t>& b, std::size_t h) {
  unsigned sum = 0;
  for (std::size_t i = 4; i < 0x1F; ++i) sum += b[h + i];
  b[h + 0x1F] = static_cast<std::uint8_t>(sum % 251);
}

kovrel::UpxReading Read(const std::vector<std::uint8_t>& bytes) {
  kovrel::InputFile file(bytes);
  return kovrel::ReadUpxImage(file, kMaxImage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  // The first magic with a header's room after it gets sums that hold.
  const std::size_t h = [&] {
    for (std::size_t i = 0; i + 32 <= bytes.size(); ++i)
      if (std::memcmp(bytes.data() + i, "UPX!", 4) == 0) return i;
    return bytes.size();
  }();
  std::size_t cLen = 0, uLen = 0;
  if (h < bytes.size()) {
    cLen = Get32(bytes, h + 0x14);
    uLen = Get32(bytes, h + 0x10);
    if (cLen <= bytes.size() - h - 32) {
      Put32(bytes, h + 0x0C, kovrel::Adler32({bytes.data() + h + 32, cLen}));
    }
    FixChecksum(bytes, h);
  }
  kovrel::UpxReading reading = Read(bytes);
  // Past the decoder, the unpacked sum too.
  if (reading.outcome == kovrel::UpxReading::Outcome::kRefused &&
      reading.reason == "adler sum of the unpacked data" && uLen <= kMaxImage) {
    const std::uint8_t method = bytes[h + 6];
    std::vector<std::uint8_t> out(uLen);
    const kovrel::NrvMethod nrv = method == 2   ? kovrel::NrvMethod::k2b
                                  : method == 5 ? kovrel::NrvMethod::k2d
                                                : kovrel::NrvMethod::k2e;
    if (method != 14 &&
        kovrel::DecodeNrv(nrv, {bytes.data() + h + 32, cLen}, out) == kovrel::DecodeStatus::kOk) {
      Put32(bytes, h + 0x08, kovrel::Adler32(out));
      FixChecksum(bytes, h);
      reading = Read(bytes);
    }
  }
  switch (reading.outcome) {
    case kovrel::UpxReading::Outcome::kUnpacked:
      Check(!reading.image.empty() && reading.image.size() <= kMaxImage, "image within the bound");
      Check(reading.image.size() >= 2 && reading.image[0] == 'M' && reading.image[1] == 'Z',
            "image starts with MZ");
      break;
    case kovrel::UpxReading::Outcome::kRefused:
      Check(!reading.reason.empty() && reading.image.empty(), "a refusal with a reason, no image");
      break;
    case kovrel::UpxReading::Outcome::kNotPacked:
      Check(reading.image.empty(), "no image when not packed");
      break;
  }
  return 0;
}
