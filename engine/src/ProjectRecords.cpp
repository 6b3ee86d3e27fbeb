/*
 * Follows stored addresses from RT_MainStruct to the first module descriptor and builds the root
 * node on the way. The anchor found in the first 256 bytes locates a block with two addresses, one
 * for Project Info, which names the project, and one for Project Struct, which leads through the
 * Tree Struct to the Module List. Each offset comes from the record before it, so the reads cannot
 * be reordered freely. A missing anchor or wrong tree marker logs an error and returns nothing.
 */
#include <string>

#include "Stages.h"

namespace kovrel {
namespace {

// The first 256 bytes of RT_MainStruct, searched for the anchor.
constexpr std::size_t kScanWindowSize = 256;
constexpr std::size_t kAnchorPositions = 250;  // 0..249, not all 253 that would fit
constexpr std::uint8_t kAnchor[4] = {0x00, 0x00, 0x0A, 0x00};
// A VB5 runtime header keeps its revision, 4 or 5, where VB6 keeps the
// anchor's 10; such a header has its anchor block at exactly this place.
constexpr std::size_t kVb5AnchorPosition = 0x20;
constexpr std::uint8_t kVb5Revisions[] = {0x04, 0x05};

// Anchor block, read at RT_MainStruct + anchor.
constexpr std::size_t kAnchorBlockSize = 56;
constexpr std::size_t kAnchorProjectStruct = 0x10;
constexpr std::size_t kAnchorProjectInfo = 0x34;

// Project Info.
constexpr std::size_t kProjectInfoSize = 304;
constexpr std::size_t kProjectInfoName = 0x30;
constexpr std::size_t kProjectNameSize = 256;
static_assert(kProjectInfoName + kProjectNameSize == kProjectInfoSize);

// Project Struct.
constexpr std::size_t kProjectStructSize = 36;
constexpr std::size_t kProjectTreeStruct = 0x04;
constexpr std::size_t kProjectStartOfCode = 0x0C;
constexpr std::size_t kProjectEndOfCode = 0x10;
constexpr std::size_t kProjectStartOfData = 0x20;

// Tree Struct.
constexpr std::size_t kTreeStructSize = 52;
// These repeat the object table constants of ObjectRecords.h, so a change to one set has to be
// made in the other.
constexpr std::size_t kTreeMarker = 0x0C;
constexpr std::size_t kTreeObjectCount = 0x2A;
constexpr std::size_t kTreeModuleList = 0x30;
constexpr std::uint32_t kTreeMarkerValue = 0xFFFFFFFF;

// The three zero bytes must match as well: 00 00 05 00 at 0x20 passes, while 00 00 0A 00 there is
// left to the scan.
bool HasVb5Revision(const Record<kScanWindowSize>& window) {
  const std::uint8_t* at = window.data() + kVb5AnchorPosition;
  if (at[0] != 0 || at[1] != 0 || at[3] != 0) return false;
  for (const std::uint8_t revision : kVb5Revisions)
    if (at[2] == revision) return true;
  return false;
}

// The revision test runs first because such a header may also hold the anchor bytes elsewhere, and
// the scan would then return that place. A literal run only scans; the lowest match wins.
std::optional<std::size_t> FindAnchor(const Record<kScanWindowSize>& window, bool literal) {
  if (!literal && HasVb5Revision(window)) return kVb5AnchorPosition;
  // The last start, 249, reads up to window[252], inside the record.
  for (std::size_t p = 0; p < kAnchorPositions; ++p) {
    if (window[p] == kAnchor[0] && window[p + 1] == kAnchor[1] && window[p + 2] == kAnchor[2] &&
        window[p + 3] == kAnchor[3])
      return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ModuleListStart> ReadProjectRecords(RunContext& ctx, std::string_view path,
                                                  std::int32_t mainStructOffset) {
  InputFile& file = ctx.file;
  ResultSink& sink = ctx.sink;
  const auto window = RecordRead<kScanWindowSize>(file, mainStructOffset);
  const auto anchor = FindAnchor(window, ctx.literal);
  if (!anchor) {
    sink.LogLine("ERROR: Invalid RTMainStruct.");
    return std::nullopt;
  }

  // With the main struct at 0x1200 and the anchor at 0x20, the block starts at 0x1220 and its
  // Project Info address lies at 0x1254.
  const auto block = RecordRead<kAnchorBlockSize>(
      file, Advance(mainStructOffset, static_cast<std::uint32_t>(*anchor)));

  const std::int32_t projectInfo = ctx.OffsetAt<kAnchorProjectInfo>(block);
  sink.LogLine("Project Info address at " + OffsetText(projectInfo));
  const auto info = RecordRead<kProjectInfoSize>(file, projectInfo);

  // Added only once Project Info has been read, so a failed read up to here leaves no root node.
  const ResultNode root = sink.AddRootNode(ShownFileName(path));
  sink.SetNodeImage(root, kImageProject);
  sink.AttachPropertyList(root);
  sink.AddProperty(root, "Name=" + NameFromField(info.data() + kProjectInfoName, kProjectNameSize));
  sink.AddProperty(root, "Type=Project");

  const std::int32_t projectStruct = ctx.OffsetAt<kAnchorProjectStruct>(block);
  sink.LogLine("Project Struct address at " + OffsetText(projectStruct));
  const auto project = RecordRead<kProjectStructSize>(file, projectStruct);
  // These three offsets are only shown; nothing is read at them.
  sink.AddProperty(root, "startOfCode=" + OffsetText(ctx.OffsetAt<kProjectStartOfCode>(project)));
  sink.AddProperty(root, "endOfCode=" + OffsetText(ctx.OffsetAt<kProjectEndOfCode>(project)));
  sink.AddProperty(root, "startOfData=" + OffsetText(ctx.OffsetAt<kProjectStartOfData>(project)));

  const std::int32_t treeStruct = ctx.OffsetAt<kProjectTreeStruct>(project);
  sink.LogLine("Tree Struct address at " + OffsetText(treeStruct));
  const auto tree = RecordRead<kTreeStructSize>(file, treeStruct);
  // A stop here leaves the root and its properties in the sink.
  if (U32At<kTreeMarker>(tree) != kTreeMarkerValue) {
    sink.LogLine("ERROR: Invalid Tree Struct.");
    return std::nullopt;
  }

  const std::int32_t moduleList = ctx.OffsetAt<kTreeModuleList>(tree);
  sink.LogLine("Module List start address at " + OffsetText(moduleList));
  const std::uint16_t objectCount = ctx.literal ? 0 : U16At<kTreeObjectCount>(tree);
  // The first descriptor's marker is not tested here but by WalkModuleList, so an empty list still
  // needs 48 readable bytes.
  return ModuleListStart{root, moduleList, RecordRead<kModuleDescriptorSize>(file, moduleList),
                         objectCount};
}

}  // namespace kovrel
