// What the command-line tests share: a folder of a suite's own for the files
// it writes, running kovrel-dump in the process, reading a file whole, and a
// JSON object's keys in order.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kovrel/cli/DumpCommand.h"

namespace kovrel::cli::test {

/// A new folder under the test run's temporary folder, removed with
/// everything in it when the object goes.
class SuiteFolder {
 public:
  explicit SuiteFolder(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::path(::testing::TempDir()) / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a folder like " + pattern);
    path_ = pattern;
  }
  ~SuiteFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SuiteFolder(const SuiteFolder&) = delete;
  SuiteFolder& operator=(const SuiteFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of a file of this name in the folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// The base of a suite whose files sit in one SuiteFolder: its
/// SetUpTestSuite makes folder_ and writes them; the folder goes with the
/// suite.
template <typename Suite>
class FolderSuite : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string File(const std::string& name) { return folder_->File(name); }

  inline static SuiteFolder* folder_ = nullptr;
};

/// What one run of kovrel-dump in the process gave.
struct Result {
  int status;
  std::string out, err;
};

/// Runs options as kovrel-dump does, each stream captured.
inline Result RunOptions(const DumpOptions& options) {
  std::ostringstream out, err;
  const int status = RunDump(options, out, err);
  return {status, out.str(), err.str()};
}

/// Runs args as kovrel-dump's command line, which must ask for a run (not
/// a usage error).
inline Result RunArguments(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  const DumpOptions options = ParseDumpArguments(views);
  EXPECT_EQ(options.action, DumpOptions::Action::kDump) << options.error;
  return RunOptions(options);
}

/// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The object's keys in the order they were written.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace kovrel::cli::test
