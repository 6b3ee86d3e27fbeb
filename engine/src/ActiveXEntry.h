// ActiveX DLLs and controls (.dll, .ocx) built by VB push no header address
// at their entry point; their exported class-factory stub does. This finds
// the header through the export directory, or, when that cannot give it,
// by searching the entry's section for the stub's bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "AddressMap.h"
#include "InputFile.h"
#include "ReadingRules.h"

namespace kovrel {

/// The bytes read at a DLL's entry point: pop edx; push a; push b; push edx; jmp.
inline constexpr std::size_t kDllEntrySize = 13;

/// The stored address of the VB header of an ActiveX DLL or control whose
/// PE header (first 120 bytes pe, at peOffset) has its entry point at
/// entryRva, or nothing when the file is not one. Reads only inside the
/// file: a read that comes up short is no match, never a failure of the run.
std::optional<std::uint32_t> FindActiveXHeader(InputFile& file, const AddressMap& map,
                                               std::int32_t peOffset,
                                               const Record<kPeHeaderSize>& pe,
                                               std::uint32_t entryRva);

}  // namespace kovrel
