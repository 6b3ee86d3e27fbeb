// The operations through which an analysis run reaches its front end: the
// nine of the log, the tree and the property view, and what the run tells of
// a packed file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovrel {

/// A packed file that the run read unpacked in memory.
struct PackingFacts {
  std::string packer = "UPX";
  /// The packer's version as it left it in the file ("3.91"); none when it
  /// left none.
  std::optional<std::string> version;
  std::string method;              // "NRV2B", "NRV2D", "NRV2E", "LZMA"
  std::uint8_t filter = 0;         // the call/jump filter's id, 0 for none
  std::uint32_t packedSize = 0;    // bytes of compressed data
  std::uint32_t unpackedSize = 0;  // bytes they decompress to

  bool operator==(const PackingFacts&) const = default;
};

/// Opaque handle of a result node. The sink hands it out from AddRootNode /
/// AddChildNode and gets it back unchanged; the engine never looks inside.
enum class ResultNode : std::uintptr_t {};

/// Image index of each kind of result node (the front end owns the pictures).
enum NodeImage : int {
  kImageProject = 0,
  kImageForm = 1,
  kImageCodeModule = 2,
  kImageClass = 3,
  kImageCommandButton = 4,
  kImageOtherControl = 5,
  kImageUnused = 6,
  kImageLabel = 7,
  kImageTextBox = 8,
  kImageOptionComboBox = 9,
  kImageListBox = 10,
};
inline constexpr int kImageCount = 11;

/// Receives everything a run shows, in call order. Each call takes effect at
/// once. Texts are UTF-8 and only valid for the duration of the call.
/// A sink may throw (out of memory, say): once the file is open the run
/// reports that as "ERROR: internal error.".
class ResultSink {
 public:
  virtual ~ResultSink() = default;

  /// Empty text empties the log; any other text becomes its new last line.
  virtual void LogLine(std::string_view text) = 0;
  /// Frees every node's property list, then removes every node.
  virtual void ClearResults() = 0;
  /// Empties the property view.
  virtual void ClearPropertyView() = 0;
  /// Adds the first top-level node (the run emptied the tree, so the only one).
  virtual ResultNode AddRootNode(std::string_view caption) = 0;
  /// Adds a node as the last child of parent.
  virtual ResultNode AddChildNode(ResultNode parent, std::string_view caption) = 0;
  /// The node shows this image both normally and when selected.
  virtual void SetNodeImage(ResultNode node, int index) = 0;
  /// Gives the node a new, empty property list, which it owns from then on.
  virtual void AttachPropertyList(ResultNode node) = 0;
  /// Appends a Key=Value line to the node's property list.
  virtual void AddProperty(ResultNode node, std::string_view line) = 0;
  /// Expands the node one level: its children show, theirs stay collapsed.
  virtual void ExpandNode(ResultNode node) = 0;
  /// The file was packed and is read unpacked: called once, right after the
  /// log line that says so, before any node. A sink that shows only the log
  /// and the tree ignores it.
  virtual void FilePacked(const PackingFacts& /*facts*/) {}
};

}  // namespace kovrel
