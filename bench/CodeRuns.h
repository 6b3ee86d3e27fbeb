// The code reading's benchmarks: kovrel-dump --code --json and --disasm
// against objdump -d -M intel on the same files, the real samples when
// they are at hand and a generated large project, each run a process of its
// own.
#pragma once

#include <filesystem>
#include <string>

namespace kovrel::bench {

/// Writes the generated file into dir, runs everything and prints the
/// table. realSamples is searched for programs (.exe, .dll, .ocx) one
/// folder deep; one that does not exist is left out.
void RunCodeRuns(const std::filesystem::path& dir, const std::string& dumpPath,
                 const std::filesystem::path& realSamples);

}  // namespace kovrel::bench
