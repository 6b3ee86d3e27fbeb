// The layout a form's table entry points at: its fixed header and the
// type bytes of its blocks. The blocks themselves are decoded by
// DecodeFormLayout (kovrel/Forms.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kovrel/Forms.h"

namespace kovrel {

// Layout header, 0x5D bytes; the first block follows it.
inline constexpr std::size_t kLayoutHeaderSize = 0x5D;
inline constexpr std::size_t kLayoutSignature = 0x00;      // FF CC 31
inline constexpr std::size_t kLayoutFlags = 0x03;          // 80 = MDI child
inline constexpr std::size_t kLayoutHighestNumber = 0x04;  // of the blocks' control numbers
inline constexpr std::size_t kLayoutObjectGuid = 0x05;
inline constexpr std::size_t kLayoutRootClass = 0x25;  // the root's class GUID
inline constexpr std::size_t kLayoutRestSize = 0x59;   // layout size - 0x59
inline constexpr std::uint8_t kLayoutMdiChild = 0x80;

/// The kind a layout's root class names (its GUID's first field); none for a
/// designer's or anything else's.
std::optional<FormKind> FormKindOfRootClass(std::uint32_t data1);

}  // namespace kovrel
