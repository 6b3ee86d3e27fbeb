// The form table as the other operations read it: with a file already
// validated and its address map.
#pragma once

#include <cstdint>
#include <functional>

#include "AddressMap.h"
#include "InputFile.h"
#include "kovrel/Forms.h"

namespace kovrel {

/// Reads the forms of the VB header at mainStruct into out: what cannot be
/// read becomes a problem in out; a failed read of the file's own bytes is
/// such a problem too, never a throw. Each block takes one item of budget.
void ReadFormTable(InputFile& file, const AddressMap& map, std::int32_t mainStruct,
                   FormsDescription& out, LayoutBudget& budget);

/// The same, handing each form to each as it is read instead of keeping it
/// in out.forms.
void ReadFormTable(InputFile& file, const AddressMap& map, std::int32_t mainStruct,
                   FormsDescription& out, LayoutBudget& budget,
                   const std::function<void(FormLayout&)>& each);

}  // namespace kovrel
