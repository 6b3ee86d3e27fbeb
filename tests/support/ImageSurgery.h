// Moves the records of a fixture image to other file offsets, fixing every
// stored address that points at them. Lets tests place records near 2 GiB in
// a sparse file and lets the fuzz seeds drop the padding before the code, so
// that a mutated address is likely to land inside a small input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ImageBuilder.h"

namespace kovrel::hostile {

/// An image cut in two at `split`: the head stays at offset 0, the tail
/// (every byte from `split` on) is to be written at `tailOffset`.
struct SplitImage {
  fixture::Image image;  // addresses already fixed for the new placement
  std::size_t split = 0;
  std::uint64_t tailOffset = 0;
};

/// Rewrites every stored address (and the PE entry point) that points at or
/// after `split` so that the tail can live at `tailOffset`. The head must not
/// need its bytes between tailOffset and split when the tail moves down.
SplitImage MoveTail(const fixture::Image& image, std::size_t split, std::uint64_t tailOffset);

/// The same image with the zero padding between the PE headers and the code
/// removed and the trailing alignment cut off: a few KiB at most.
fixture::Image Compact(const fixture::Image& image);

/// Writes a split image to path: the head at 0, the tail at its offset, the
/// gap a hole; then grows the file with a hole to fileSize if it is shorter.
/// Throws std::runtime_error on failure (no room, no sparse files).
void WriteSparse(const SplitImage& split, const std::string& path, std::uint64_t fileSize = 0);

/// One form whose control array is n copies of one control record ending
/// the file, under a control count of 0x7FFFFFFF: n controls, then a read
/// past the end.
fixture::Image ControlsToTheEnd(std::size_t n);

/// A Module List of n marked code-module descriptors ending the file.
fixture::Image ModulesToTheEnd(std::size_t n);

/// `forms` Module List entries naming one form whose `controls` controls are
/// walked again for each entry: forms x controls control nodes from a file
/// of about 48 x forms + 40 x controls bytes. The run completes.
fixture::Image FormsSharingOneArray(std::size_t forms, std::size_t controls);

}  // namespace kovrel::hostile
