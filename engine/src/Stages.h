// The three stages of a run, in the order AnalyzeFile calls them. A stage
// that rejects what it reads writes its own error line and returns a stop;
// a failed read throws ReadFailure up to the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "InputFile.h"
#include "ReadingRules.h"
#include "kovrel/ResultSink.h"

namespace kovrel {

inline constexpr std::size_t kModuleDescriptorSize = 48;
using ModuleDescriptor = Record<kModuleDescriptorSize>;

/// What the project records hand to the module walk.
struct ModuleListStart {
  ResultNode root;
  std::int32_t listOffset;
  ModuleDescriptor first;
};

/// Checks the DOS and PE headers, the entry stub and the runtime header's
/// signature; yields the RT_MainStruct file offset, or nothing on a stop.
std::optional<std::int32_t> ValidateImage(InputFile& file, ResultSink& sink);

/// Finds the anchor in RT_MainStruct, reads Project Info, Project Struct and
/// Tree Struct, builds the root node and reads the first module descriptor.
std::optional<ModuleListStart> ReadProjectRecords(InputFile& file, ResultSink& sink,
                                                  std::string_view path,
                                                  std::int32_t mainStructOffset);

/// Walks the Module List and each form's controls; expands the root at the end.
/// Builds at most nodeBudget nodes; one more throws NodeLimitReached.
void WalkModuleList(InputFile& file, ResultSink& sink, const ModuleListStart& start,
                    std::size_t nodeBudget);

/// The run asked for more nodes than it may build.
struct NodeLimitReached {};

/// HexText of a file offset; a negative one shows as eight digits.
inline std::string OffsetText(std::int32_t offset) {
  return HexText(static_cast<std::uint32_t>(offset));
}

}  // namespace kovrel
