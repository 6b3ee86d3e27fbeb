// Packers a file may have been compressed or protected with, told by their
// section names and entry code: for a line that names the likely one before
// a file is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "AddressMap.h"
#include "InputFile.h"
#include "ReadingRules.h"

namespace kovrel {

/// The packer whose section name or entry code the file at hand shows,
/// the first in the table that matches; none when none does. Reads the
/// section table of the PE header at peOffset (whose first bytes are pe)
/// and the code at entryOffset; a read that fails matches nothing.
std::optional<std::string_view> SeemsPackedWith(InputFile& file, std::int32_t peOffset,
                                                const Record<kPeHeaderSize>& pe,
                                                std::int32_t entryOffset);

/// "This file seems packed with NAME: read as it is, not unpacked."
std::string PackerLine(std::string_view packer);

}  // namespace kovrel
