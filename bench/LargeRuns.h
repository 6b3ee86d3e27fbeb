// The large-file and folder benchmarks: kovrel-dump and the window on the
// 1,000,000-control file and a file at the node limit, each a process of its
// own so that its peak memory is its alone, and kovrel-dump --json on a
// folder of programs against cat of the same files.
#pragma once

#include <filesystem>
#include <string>

namespace kovrel::bench {

/// Writes the files, runs everything and prints the table. dumpPath and
/// windowPath are the programs to run (windowPath empty: no window).
void RunLargeRuns(const std::filesystem::path& dir, const std::string& dumpPath,
                  const std::string& windowPath);

}  // namespace kovrel::bench
