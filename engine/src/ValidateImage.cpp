#include <string>

#include "ActiveXEntry.h"
#include "Packers.h"
#include "Stages.h"

namespace kovrel {
namespace {

// DOS header: 64 bytes at offset 0.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kDosMagic = 0x00;   // "MZ"
constexpr std::size_t kDosLfanew = 0x3C;  // file offset of the PE header
constexpr std::uint16_t kMz = 0x5A4D;

// Fields of the PE header's first kPeHeaderSize bytes.
constexpr std::size_t kPeSignature = 0x00;
constexpr std::size_t kPeEntryPoint = 0x28;  // AddressOfEntryPoint
constexpr std::uint32_t kPe = 0x00004550;

// The byte before the entry point, then "push imm32".
constexpr std::size_t kEntryStubSize = 6;
constexpr std::size_t kStubOpcode = 1;
constexpr std::size_t kStubOperand = 2;
constexpr std::uint8_t kPushImm32 = 0x68;

// Head of the runtime's main structure.
constexpr std::size_t kMainStructHeadSize = 8;
constexpr std::size_t kMainStructSignature = 0x00;
constexpr std::uint32_t kVb5 = 0x21354256;  // "VB5!"

}  // namespace

std::optional<std::int32_t> ValidateImage(RunContext& ctx) {
  InputFile& file = ctx.file;
  ResultSink& sink = ctx.sink;
  const auto dos = RecordRead<kDosHeaderSize>(file, 0);
  if (U16At<kDosMagic>(dos) != kMz) {
    sink.LogLine("ERROR: This is not a valid executable.");
    return std::nullopt;
  }

  const std::int32_t peOffset = I32At<kDosLfanew>(dos);
  ctx.peOffset = peOffset;
  const auto pe = RecordRead<kPeHeaderSize>(file, peOffset);
  if (U32At<kPeSignature>(pe) != kPe) {
    sink.LogLine("ERROR: This is not a Windows executable.");
    return std::nullopt;
  }
  ctx.pe = pe;
  // Linkers that align sections to 512 bytes in the file put them elsewhere
  // than at their addresses; without a usable table the fixed base applies.
  if (!ctx.literal) ctx.map = AddressMap::FromSectionTable(file, peOffset, pe);

  // Shown as the header stores it, an address relative to the image.
  const std::uint32_t entryPoint = U32At<kPeEntryPoint>(pe);
  sink.LogLine("Application entry point at " + HexText(entryPoint));

  // From the byte before the entry point: one back, on 32 bits like any step.
  const std::int32_t entryOffset = ctx.map.OffsetOfRva(entryPoint);
  const auto stub =
      RecordRead<kEntryStubSize>(file, Advance(entryOffset, static_cast<std::uint32_t>(-1)));
  // The pushed operand is a stored address like any other; taking only its
  // low 16 bits would miss runtime headers beyond the first 64 KiB.
  std::uint32_t header = U32At<kStubOperand>(stub);
  if (stub[kStubOpcode] != kPushImm32) {
    // An ActiveX DLL or control pushes no header at its entry; its exported
    // stubs do.
    const auto activeX =
        ctx.literal ? std::nullopt : FindActiveXHeader(file, ctx.map, peOffset, pe, entryPoint);
    if (!activeX) {
      // A program some packer compressed keeps its VB code out of sight.
      if (!ctx.literal) {
        if (const auto packer = SeemsPackedWith(file, peOffset, pe, entryOffset))
          sink.LogLine(PackerLine(*packer));
      }
      sink.LogLine("ERROR: This is not a VB executable (pointer #68 byte sign error)");
      return std::nullopt;
    }
    header = *activeX;
    ctx.activeX = true;
  }
  const std::int32_t mainStruct = ctx.Offset(header);
  const auto head = RecordRead<kMainStructHeadSize>(file, mainStruct);
  sink.LogLine("VB RT_MainStruct address at " + OffsetText(mainStruct));
  if (U32At<kMainStructSignature>(head) != kVb5) {
    sink.LogLine("ERROR: This is not a VB executable (main struct sign error)");
    return std::nullopt;
  }

  sink.LogLine("This is a true VB executable !");
  return mainStruct;
}

}  // namespace kovrel
