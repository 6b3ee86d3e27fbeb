/*
 * Gives each engine test a temporary folder of its own, writes image bytes there and runs the
 * analysis on the resulting path. SetUp must have created the folder before a file is written, and
 * TearDown deletes it with its contents. The free functions trim a sink's log for comparison and
 * supply small values for expectations.
 */
#include "EngineTest.h"

#include <dirent.h>
#include <stdlib.h>

#include <fstream>

#include "kovrel/Text.h"

namespace kovrel::test {

void EngineTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovrel-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void EngineTest::TearDown() {
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw out of the teardown.
  std::filesystem::remove_all(dir_, ec);
}

std::string EngineTest::WriteFile(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  const std::string path = (dir_ / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path;
}

TraceSink EngineTest::RunPath(const std::string& path, const AnalyzeOptions& options) {
  TraceSink sink;
  AnalyzeFile(path, sink, options);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(sink.violations.empty()) << sink.violations.front();
  return sink;
}

std::vector<std::string> AfterAnnounce(const TraceSink& sink) {
  if (sink.log.empty()) return {};
  return {sink.log.begin() + 1, sink.log.end()};
}

std::vector<std::string> Tail(const TraceSink& sink, std::size_t n) {
  n = std::min(n, sink.log.size());
  return {sink.log.end() - static_cast<std::ptrdiff_t>(n), sink.log.end()};
}

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

fixture::Image EmptyProject() {
  return fixture::BuildVbImage(fixture::ProjectDesc{});
}

std::string Hex(std::size_t offset) {
  return HexText(static_cast<std::uint32_t>(offset));
}

}  // namespace kovrel::test
