// The names of the events a VB object declares, where the program itself
// keeps them: no structure points at them, but the compiler writes each one
// that the project's string pool does not hold yet into the pool, after the
// object's public member names and before its public bytes.
#pragma once

#include <string>
#include <vector>

#include "AddressMap.h"
#include "InputFile.h"
#include "Stages.h"

namespace kovrel {

/// The object's declared events in declaration order (DISPID 1 first), read
/// from its descriptor: its event count (object info +0C -> private object
/// +12), the highest member name its name array points at below its public
/// bytes (descriptor +08), and after that name the 4-aligned, NUL-padded
/// identifiers that nothing in the file points at. Empty unless exactly as
/// many are found as it declares. Read failures propagate as ReadFailure.
std::vector<std::string> DeclaredEventNames(InputFile& file, const AddressMap& map,
                                            const ModuleDescriptor& descriptor);

}  // namespace kovrel
