// The nine operations through which an analysis run reaches its front end.
#pragma once

#include <cstdint>
#include <string_view>

namespace kovrel {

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
};

}  // namespace kovrel
