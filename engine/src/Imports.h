// The PE import directory: which DLL function each import slot holds, by
// the slot's stored address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AddressMap.h"
#include "InputFile.h"

namespace kovrel {

struct ImportedFunction {
  std::string library;   // as the directory names it ("MSVBVM60.DLL")
  std::string function;  // its name; a runtime ordinal's export name, else "ordinal N"
};

class ImportTable {
 public:
  /// Most DLLs and slots read; the rest are left out with a problem.
  static constexpr std::size_t kMaxLibraries = 1024;
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 16;

  /// Reads the import directory of the PE header at peOffset through the
  /// map. What cannot be read becomes one problem text and is left out.
  void Read(InputFile& file, const AddressMap& map, std::int32_t peOffset,
            std::vector<std::string>& problems);

  /// The index in functions() of the function the slot at a stored address
  /// holds; -1 for none.
  std::int32_t IndexAt(std::uint32_t slot) const;
  const std::vector<ImportedFunction>& functions() const { return functions_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;  // slot address, function
  std::vector<ImportedFunction> functions_;
};

}  // namespace kovrel
