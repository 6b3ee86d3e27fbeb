// libFuzzer target: any bytes, as a file, through the ActiveX header search
// on their own. Aborts when a search breaks one of its rules:
// - it returns, whatever the file holds: a short read is no match;
// - a header it finds is backed by the file: the 13 bytes at the entry are
//   the DLL entry, and some 18 bytes of the file are a class-factory stub
//   pushing that header with the entry's two operands;
// - it leaks no descriptor.
#include <cstdint>
#include <cstring>
#include <optional>

#include "ActiveXEntry.h"
#include "FuzzSupport.h"
#include "InputFile.h"

namespace {

std::uint32_t U32(const std::uint8_t* p) {
  return kovrel::U32Le(p);
}

// Whether data holds 58 68 header 68 a 68 b 50 E9 anywhere.
bool HoldsStub(const std::uint8_t* data, std::size_t size, std::uint32_t header, std::uint32_t a,
               std::uint32_t b) {
  for (std::size_t p = 0; p + 18 <= size; ++p) {
    const std::uint8_t* s = data + p;
    if (s[0] == 0x58 && s[1] == 0x68 && s[6] == 0x68 && s[11] == 0x68 && s[16] == 0x50 &&
        s[17] == 0xE9 && U32(s + 2) == header && U32(s + 7) == a && U32(s + 12) == b)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovrel;
  const std::string& path = InputAsFile(data, size);
  const int lowest = LowestFreeDescriptor();
  std::optional<std::uint32_t> header;
  std::int32_t entryAt = -1;
  try {
    InputFile file(path);
    const auto dos = RecordRead<64>(file, 0);
    const std::int32_t peOffset = I32At<0x3C>(dos);
    const auto pe = RecordRead<kPeHeaderSize>(file, peOffset);
    const AddressMap map = AddressMap::FromSectionTable(file, peOffset, pe);
    const std::uint32_t entry = U32At<0x28>(pe);
    entryAt = map.FileOffsetOfRva(entry).value_or(-1);
    header = FindActiveXHeader(file, map, peOffset, pe, entry);
  } catch (const ReadFailure&) {
    // The headers before the search: not this target's concern.
  } catch (const OpenFailure&) {
    Broken("the input could not be opened");
  } catch (...) {
    Broken("an exception left the search");
  }
  Check(LowestFreeDescriptor() == lowest, "descriptor leaked");
  if (!header) return 0;

  Check(entryAt >= 0 && static_cast<std::size_t>(entryAt) + kDllEntrySize <= size,
        "a header found without an entry in the file");
  const std::uint8_t* e = data + entryAt;
  Check(e[0] == 0x5A && e[1] == 0x68 && e[6] == 0x68 && e[11] == 0x52 && e[12] == 0xE9,
        "a header found behind another entry");
  Check(HoldsStub(data, size, *header, U32(e + 2), U32(e + 7)),
        "a header no stub of the file pushes");
  return 0;
}
