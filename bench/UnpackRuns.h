// The UPX unpacker's benchmark: a 4 MB image packed as UPX packs it, read
// unpacked in memory, against the same image as an unpacked file.
#pragma once

#include <filesystem>

namespace kovrel::bench {

/// Writes both files into dir, times each pair of readings and prints the
/// table.
void RunUnpackRuns(const std::filesystem::path& dir);

}  // namespace kovrel::bench
