// The three stages of a run, in the order AnalyzeFile calls them. A stage
// that rejects what it reads writes its own error line and returns a stop;
// a failed read throws ReadFailure up to the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "AddressMap.h"
#include "InputFile.h"
#include "ObjectRecords.h"
#include "ReadingRules.h"
#include "kovrel/ResultSink.h"

namespace kovrel {

using ModuleDescriptor = Record<kModuleDescriptorSize>;

/// What the stages of one run share. Validation fills in the address map;
/// the later stages only read it.
struct RunContext {
  InputFile& file;
  ResultSink& sink;
  bool literal = false;
  AddressMap map{};
  /// Where validation found the PE header, and the first bytes it read of it.
  std::int32_t peOffset = 0;
  Record<kPeHeaderSize> pe{};
  /// Validation found the header through an ActiveX DLL's exports.
  bool activeX = false;

  /// File offset of a stored address.
  std::int32_t Offset(std::uint32_t address) const { return map.OffsetOfAddress(address); }
  /// File offset of the stored address at a fixed offset of a record.
  template <std::size_t At, std::size_t Size>
  std::int32_t OffsetAt(const Record<Size>& r) const {
    return Offset(U32At<At>(r));
  }
  /// The name stored at address: 256 bytes are always read there.
  std::string NameAt(std::uint32_t address) { return ReadNameBlock(file, Offset(address)); }
};

/// What the project records hand to the module walk.
struct ModuleListStart {
  ResultNode root;
  std::int32_t listOffset;
  ModuleDescriptor first;
  /// How many descriptors the list holds; 0 when the file does not say (or
  /// the run is literal), and the marker alone ends the list.
  std::uint16_t objectCount = 0;
};

/// Checks the DOS and PE headers, the entry stub and the runtime header's
/// signature; yields the RT_MainStruct file offset, or nothing on a stop.
/// Also reads the section table into ctx.map (unless the run is literal).
std::optional<std::int32_t> ValidateImage(RunContext& ctx);

/// Finds the anchor in RT_MainStruct, reads Project Info, Project Struct and
/// Tree Struct, builds the root node and reads the first module descriptor.
std::optional<ModuleListStart> ReadProjectRecords(RunContext& ctx, std::string_view path,
                                                  std::int32_t mainStructOffset);

/// Walks the Module List and each form's controls; expands the root at the end.
/// Builds at most nodeBudget nodes; one more throws NodeLimitReached.
void WalkModuleList(RunContext& ctx, const ModuleListStart& start, std::size_t nodeBudget);

/// The run asked for more nodes than it may build.
struct NodeLimitReached {};

/// HexText of a file offset; a negative one shows as eight digits.
inline std::string OffsetText(std::int32_t offset) {
  return HexText(static_cast<std::uint32_t>(offset));
}

}  // namespace kovrel
