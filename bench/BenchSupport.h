// What the benchmarks share: the generated images, the recorded read
// sequence of a run on each, the replay of that sequence (the I/O floor) and
// a sink that discards everything.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "kovrel/ResultSink.h"

namespace kovrel::bench {

/// One positioned read of a run.
struct ReadCall {
  std::int64_t offset;
  std::uint32_t size;
  std::uint32_t got;  // what the file held there
};

struct BenchImage {
  std::string name;  // short label: realistic, large, million
  std::string path;
  std::size_t fileBytes = 0;
  std::size_t nodes = 0;        // result nodes a run builds
  std::vector<ReadCall> reads;  // as the engine made them, in order
  std::size_t bytesRead = 0;
};

/// A project of 1,000 modules (forms with 50 controls each, a few code
/// modules and classes), with distinct names and handlers. With program
/// facts, also what the program description reads: Declares, procedure
/// name tables, each control's class GUID and full event table, and the
/// code behind every handler and procedure.
fixture::ProjectDesc LargeProject(bool programFacts = false);
/// LargeProject with program facts, each form also keeping its layout: the
/// 50 controls with caption or text, position, size and tab index, the
/// picture boxes holding nothing.
fixture::ProjectDesc LargeFormsProject();
/// One form with a million controls; identical names and event tables are
/// stored once, as a compiler pools them.
fixture::ProjectDesc MillionControlProject();

/// Writes the image into dir, runs the analysis once while tracing its file
/// calls, and keeps the read sequence. Throws if the run does not complete
/// or its calls are not open, fstat, preads, close.
BenchImage PrepareImage(const std::string& name, const fixture::Image& image,
                        const std::filesystem::path& dir);

/// The I/O floor: the same open, fstat, positioned reads of the same sizes
/// and close as the engine's run, with no parsing and no sink. Returns the
/// bytes read (so the reads cannot be optimised away).
std::size_t ReplayReads(const BenchImage& image);

/// Discards everything; hands out distinct node handles.
class NullSink final : public ResultSink {
 public:
  void LogLine(std::string_view) override {}
  void ClearResults() override { next_ = 0; }
  void ClearPropertyView() override {}
  ResultNode AddRootNode(std::string_view) override { return static_cast<ResultNode>(++next_); }
  ResultNode AddChildNode(ResultNode, std::string_view) override {
    return static_cast<ResultNode>(++next_);
  }
  void SetNodeImage(ResultNode, int) override {}
  void AttachPropertyList(ResultNode) override {}
  void AddProperty(ResultNode, std::string_view) override {}
  void ExpandNode(ResultNode) override {}
  std::uintptr_t nodes() const { return next_; }

 private:
  std::uintptr_t next_ = 0;
};

/// Time taken by a piece of work, in seconds.
struct Elapsed {
  double wall = 0;  // steady clock
  double cpu = 0;   // this process's CPU time, user and system: leaves out
                    // the time other processes held the cores
};

inline double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
Elapsed Measure(F&& f) {
  const double c0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = ProcessCpuSeconds();
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

/// v with the given number of decimals.
std::string Fixed(double v, int digits);
/// v rounded, its thousands separated by commas.
std::string Grouped(double v);

/// A program run as a process of its own.
struct Child {
  double cpu = 0;  // user + system of the child
  double wall = 0;
  int status = -1;
  std::string output;  // standard output, when kept
};

/// Runs argv with standard output to /dev/null, or kept when keep is set;
/// standard error goes to /dev/null.
Child RunChild(const std::vector<std::string>& argv, bool keep = false);

}  // namespace kovrel::bench
