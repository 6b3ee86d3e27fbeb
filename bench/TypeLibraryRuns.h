// What a folder of type libraries adds to a run: the program description
// of a file with an ActiveX control whose events only the folder names,
// with and without a folder of 200 OCX-like files, each holding a TYPELIB.
#pragma once

#include <filesystem>

namespace kovrel::bench {

/// Writes the folder and the program under dir, times the pairs and prints
/// the table.
void RunTypeLibraryRuns(const std::filesystem::path& dir);

}  // namespace kovrel::bench
