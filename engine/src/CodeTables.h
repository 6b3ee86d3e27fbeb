// The code reading's two tables, generated from engine/data: the runtime
// DLLs' export names by ordinal, and the category each function a program
// may call counts under in what a procedure touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kovrel {

/// The name a runtime DLL (MSVBVM60.DLL, MSVBVM50.DLL, in any case)
/// exports at ordinal; empty for another DLL or an ordinal it has not.
std::string_view RuntimeExportName(std::string_view dll, std::uint32_t ordinal);

/// The categories of what code touches, in the table's order.
std::span<const std::string_view> TouchCategories();
/// The index in TouchCategories of a function's category (case ignored; an
/// API also without its A or W suffix); none for a function not listed.
std::optional<std::size_t> TouchCategoryOf(std::string_view function);

}  // namespace kovrel
