// Shared fixture for engine tests: writes images into a private temporary
// folder and runs the analysis on them through a TraceSink.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "TraceSink.h"
#include "kovrel/Engine.h"

namespace kovrel::test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Writes bytes to a file of this name in the test's folder.
  std::string WriteFile(const std::vector<std::uint8_t>& bytes, const std::string& name = "t.exe");
  std::string WriteImage(const fixture::Image& image, const std::string& name = "t.exe") {
    return WriteFile(image.bytes, name);
  }
  /// Runs the analysis on a path; fails the test on any sink-contract breach.
  TraceSink RunPath(const std::string& path, const AnalyzeOptions& options = {});
  TraceSink Run(const fixture::Image& image, const AnalyzeOptions& options = {}) {
    return RunPath(WriteImage(image), options);
  }

  std::filesystem::path dir_;
};

/// A fixture's offset as the log and the nodes write it.
std::string Hex(std::size_t offset);

/// The lines after the "Analyzing" line.
std::vector<std::string> AfterAnnounce(const TraceSink& sink);

/// The last n lines of the log.
std::vector<std::string> Tail(const TraceSink& sink, std::size_t n);

/// Number of open descriptors of this process.
int OpenDescriptorCount();

/// A project with no modules whose run completes.
fixture::Image EmptyProject();

}  // namespace kovrel::test
