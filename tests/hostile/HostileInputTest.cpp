// Files that fight back: changed under a running analysis, far larger than
// their tables claim, reaching past 2 GiB, with odd names, or readable only
// by someone else. Whatever happens, a run ends in one of its endings, with
// the file closed and never written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "CountingSink.h"
#include "EngineTest.h"
#include "ImageSurgery.h"

namespace kovrel::test {
namespace {

using fixture::Addr;
using fixture::Image;
using ::testing::ElementsAre;
namespace field = fixture::field;

const std::string kInternal(kReadFailureLine);

std::size_t ErrorLines(const TraceSink& sink) {
  std::size_t n = 0;
  for (const auto& line : sink.log) n += line.starts_with(kErrorPrefix);
  return n;
}

// A run ended in one of its ways: completed, or exactly one error line, last.
void ExpectAnEnding(const TraceSink& sink) {
  ASSERT_FALSE(sink.log.empty());
  const bool complete = !sink.nodes.empty() && sink.root().expanded;
  EXPECT_EQ(ErrorLines(sink), complete ? 0u : 1u);
  if (!complete) {
    EXPECT_TRUE(sink.log.back().starts_with(kErrorPrefix)) << sink.log.back();
  }
}

// The calls of a run but the root's, whose caption is the file's name.
std::vector<std::string> TreeCalls(const TraceSink& sink) {
  std::vector<std::string> out;
  for (const auto& c : sink.calls)
    if (!c.starts_with("AddRootNode ")) out.push_back(c);
  return out;
}

// ---- the file changes between two records of a run ----

// Does something to the file once, when a log line starts with `trigger` or a
// node with caption `trigger` is added.
class MeddlingSink : public TraceSink {
 public:
  MeddlingSink(std::string trigger, std::function<void()> act)
      : trigger_(std::move(trigger)), act_(std::move(act)) {}
  bool acted = false;

  void LogLine(std::string_view text) override {
    TraceSink::LogLine(text);
    if (text.starts_with(trigger_)) Act();
  }
  ResultNode AddChildNode(ResultNode parent, std::string_view caption) override {
    const ResultNode node = TraceSink::AddChildNode(parent, caption);
    if (caption == trigger_) Act();
    return node;
  }

 private:
  void Act() {
    if (acted) return;
    acted = true;
    act_();
  }
  std::string trigger_;
  std::function<void()> act_;
};

class HostileInputTest : public EngineTest {};

// The realistic project with cmdOK's event table moved to 128 KiB, in a block
// of its own that the run reads only when it gets there.
struct MovedEventTable {
  Image image;
  std::size_t table = 0;
};
MovedEventTable WithEventTableFarOff() {
  MovedEventTable m{fixture::BuildVbImage(fixture::RealisticProject())};
  const auto& cmdOK = m.image.at.modules[0].controls[0];
  const std::vector<std::uint8_t> table(
      m.image.bytes.begin() + static_cast<std::ptrdiff_t>(cmdOK.eventTable),
      m.image.bytes.begin() + static_cast<std::ptrdiff_t>(cmdOK.eventTable + 64));
  m.image.PadTo(std::size_t{128} << 10);
  m.table = m.image.bytes.size();
  m.image.bytes.insert(m.image.bytes.end(), table.begin(), table.end());
  m.image.Put32(cmdOK.record + field::kControlEventTable, Addr(m.table));
  return m;
}

TEST_F(HostileInputTest, FileChangedBetweenTwoRecords) {
  const Image realistic = fixture::BuildVbImage(fixture::RealisticProject());
  const MovedEventTable farOff = WithEventTableFarOff();
  const std::string other = WriteImage(fixture::BuildNonVbPe(), "other.exe");
  const auto resize = [](const std::string& p, std::size_t size) {
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  };
  const auto overwrite = [](const std::string& p, std::uint8_t byte) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out)
        << std::string(static_cast<std::size_t>(st.st_size), static_cast<char>(byte));
  };
  enum Outcome { kSameAsUntouched, kReadFailure, kAnyEnding };
  const struct {
    const char* name;
    const Image* image;
    const char* trigger;
    std::function<void(const std::string&)> act;
    Outcome outcome;
  } cases[] = {
      // A block, once read, is what the run sees of those bytes: a change
      // to them after the read does not reach it.
      {"emptied_after_its_block_was_read", &realistic, "Project Info address at",
       [&](const std::string& p) { resize(p, 0); }, kSameAsUntouched},
      {"zeroed_after_its_block_was_read", &realistic, "Project Info address at",
       [&](const std::string& p) { overwrite(p, 0); }, kSameAsUntouched},
      // A record in a block not read yet is read as the file is then.
      {"emptied_before_a_block", &farOff.image, "cmdOK",
       [&](const std::string& p) { resize(p, 0); }, kReadFailure},
      {"cut_before_an_event_table", &farOff.image, "cmdOK",
       [&](const std::string& p) { resize(p, farOff.table); }, kReadFailure},
      {"cut_inside_an_event_table", &farOff.image, "cmdOK",
       [&](const std::string& p) { resize(p, farOff.table + 63); }, kReadFailure},
      {"grown", &realistic, "Project Info address at",
       [&](const std::string& p) { resize(p, realistic.bytes.size() * 3); }, kSameAsUntouched},
      // The run holds its own descriptor: a replaced or deleted name changes nothing.
      {"renamed_over", &farOff.image, "cmdOK",
       [&](const std::string& p) { ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0); },
       kSameAsUntouched},
      {"deleted", &farOff.image, "cmdOK",
       [&](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, kSameAsUntouched},
      // Rewritten in place: the records still to come are whatever the bytes are now.
      {"filled_in_place", &farOff.image, "cmdOK", [&](const std::string& p) { overwrite(p, 0xFF); },
       kAnyEnding},
  };

  const TraceSink untouchedRealistic = Run(realistic);
  const TraceSink untouchedFarOff = Run(farOff.image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TraceSink& untouched = c.image == &realistic ? untouchedRealistic : untouchedFarOff;
    WriteImage(fixture::BuildNonVbPe(), "other.exe");
    const std::string path = WriteImage(*c.image, std::string(c.name) + ".exe");
    const int before = OpenDescriptorCount();
    MeddlingSink sink(c.trigger, [&] { c.act(path); });
    AnalyzeFile(path, sink);
    EXPECT_EQ(OpenDescriptorCount(), before);
    ASSERT_TRUE(sink.acted);
    EXPECT_TRUE(sink.violations.empty());
    ExpectAnEnding(sink);
    switch (c.outcome) {
      case kSameAsUntouched:
        EXPECT_TRUE(untouched.root().expanded);
        EXPECT_EQ(TreeCalls(sink), TreeCalls(untouched));
        EXPECT_EQ(AfterAnnounce(sink), AfterAnnounce(untouched));
        break;
      case kReadFailure:
        EXPECT_EQ(sink.log.back(), kInternal);
        EXPECT_TRUE(sink.nodes.empty() || !sink.root().expanded);
        break;
      case kAnyEnding: break;
    }
  }
}

TEST_F(HostileInputTest, CutBeforeAnEventTableKeepsTheControlWithItsFirstLines) {
  const MovedEventTable farOff = WithEventTableFarOff();
  const std::string path = WriteImage(farOff.image);
  MeddlingSink sink(
      "cmdOK", [&] { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(farOff.table)), 0); });
  AnalyzeFile(path, sink);
  const TraceNode& form = sink.child(sink.root(), 0);
  ASSERT_EQ(form.children.size(), 1u);
  EXPECT_THAT(sink.child(form, 0).properties, ElementsAre("Name=cmdOK", "Type=CommandButton"));
  EXPECT_EQ(sink.log.back(), kInternal);
}

TEST_F(HostileInputTest, AControlArrayCutShortDuringTheRunEndsWhereTheFileNowEnds) {
  // 20,000 control records over some fifty blocks; when the first control
  // appears, the file is cut inside record 12,345. The blocks before the
  // cut are read as they now are; the record cut in two fails its read.
  constexpr std::size_t kCount = 20'000, kCutAt = 12'345;
  const Image image = hostile::ControlsToTheEnd(kCount);
  const std::size_t array =
      image.Get32(image.at.modules[0].objectInfo + field::kFormControlArray) - fixture::kBase;
  const std::string path = WriteImage(image);
  const int before = OpenDescriptorCount();
  MeddlingSink sink("Command1", [&] {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(array + 40 * kCutAt + 20)), 0);
  });
  AnalyzeFile(path, sink);
  ASSERT_TRUE(sink.acted);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(sink.nodes.size(), 1u + 1u + kCutAt);
  EXPECT_FALSE(sink.root().expanded);
  ASSERT_FALSE(sink.log.empty());
  EXPECT_EQ(sink.log.back(), kInternal);
}

// ---- tables that claim more than the file holds ----

TEST_F(HostileInputTest, TablesRunningToTheEndOfALargeFileEndThereQuickly) {
  // Generous for a loaded two-core machine under the sanitizers; an
  // unoptimised build does each in well under a second.
  constexpr auto kBound = std::chrono::seconds(60);
  constexpr std::size_t kCount = 250'000;  // about 10 MiB of records
  const struct {
    const char* name;
    Image image;
    std::size_t nodes, lines;
    bool completes;
  } cases[] = {
      // Every record up to the end is walked, then the read past it fails.
      {"control_count_7FFFFFFF", hostile::ControlsToTheEnd(kCount), 1 + 1 + kCount,
       5 + 2 + 4 * kCount, false},
      {"module_list_marked_to_the_end", hostile::ModulesToTheEnd(kCount), 1 + kCount,
       5 + 2 * kCount, false},
      // Each list entry walks the same array again: 500 x 500 controls from 44 KB.
      {"forms_sharing_one_array", hostile::FormsSharingOneArray(500, 500), 1 + 500 + 500 * 500,
       5 + 2 * 500 + 4 * 500 * 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteImage(c.image, std::string(c.name) + ".exe");
    const int before = OpenDescriptorCount();
    CountingSink sink;
    const auto start = std::chrono::steady_clock::now();
    AnalyzeFile(path, sink);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kBound);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(sink.nodes, c.nodes);
    EXPECT_EQ(sink.lines, c.lines);
    EXPECT_EQ(sink.rootExpanded, c.completes);
    EXPECT_EQ(sink.log.back().starts_with(kErrorPrefix), !c.completes) << sink.log.back();
  }
}

// ---- offsets are signed 32-bit: a 4 GiB file ----

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

class SparseFileTest : public HostileInputTest {
 protected:
  // Writes a sparse 4 GiB file, or skips when the file system cannot.
  std::string WriteSparse(const hostile::SplitImage& split, const std::string& name) {
    const std::string path = (dir_ / name).string();
    try {
      hostile::WriteSparse(split, path, k4GiB);
    } catch (const std::exception& e) {
      skip_ = std::string("no sparse 4 GiB file here: ") + e.what();
    }
    struct stat st {};
    if (skip_.empty() && ::stat(path.c_str(), &st) == 0 && st.st_blocks * 512 > 64 << 20)
      skip_ = "file system does not keep holes";
    return path;
  }
  std::string skip_;
};

TEST_F(SparseFileTest, RecordsJustBelow2GiBAreRead) {
  const Image img = fixture::BuildVbImage(fixture::RealisticProject());
  // Everything from Project Info on moves to 64 KiB below 2 GiB.
  const auto split = hostile::MoveTail(img, img.at.projectInfo, k2GiB - 0x10000);
  const std::string path = WriteSparse(split, "high.exe");
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const TraceSink near = RunPath(path);
  const TraceSink low = Run(img);
  EXPECT_TRUE(near.root().expanded);
  EXPECT_EQ(TreeCalls(near), TreeCalls(low));
  EXPECT_EQ(near.log.back(), "Module List start address at " +
                                 HexText(static_cast<std::uint32_t>(split.image.at.moduleList)));
  EXPECT_EQ(split.image.at.moduleList >> 24, 0x7Fu);
}

TEST_F(SparseFileTest, RecordsAtTheEndOfA4GiBFileAreOutOfReach) {
  const Image img = fixture::BuildVbImage(fixture::RealisticProject());
  // The records sit 64 KiB before the end of the file; their addresses wrap.
  const auto split = hostile::MoveTail(img, img.at.projectInfo, k4GiB - 0x10000);
  const std::string path = WriteSparse(split, "end.exe");
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const int before = OpenDescriptorCount();
  const TraceSink sink = RunPath(path);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_THAT(Tail(sink, 2), ElementsAre("Project Info address at FFFF0000", kInternal));
  EXPECT_TRUE(sink.nodes.empty());
}

TEST_F(SparseFileTest, ModuleCursorStopsAt2GiB) {
  // Three marked descriptors end exactly at 2 GiB. The next one would be read
  // at 0x80000000, which is negative as a signed offset: the walk fails there
  // rather than reading the zeros of the hole beyond.
  fixture::ProjectDesc p;
  p.modules = {{fixture::kKindModule, "Module1", {}, {}}};
  Image img = fixture::BuildVbImage(p);
  const auto first = img.bytes.begin() + static_cast<std::ptrdiff_t>(img.at.modules[0].descriptor);
  const std::vector<std::uint8_t> descriptor(first, first + 48);
  const std::uint64_t listAt = k2GiB - 3 * 48;
  img.Put32(img.at.treeStruct + field::kTreeModuleList, Addr(static_cast<std::size_t>(listAt)));
  const std::size_t size = img.bytes.size();
  for (int i = 0; i < 3; ++i)
    img.bytes.insert(img.bytes.end(), descriptor.begin(), descriptor.end());
  const std::string path = WriteSparse({img, size, listAt}, "cursor.exe");
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const TraceSink sink = RunPath(path);
  EXPECT_EQ(sink.root().children.size(), 3u);
  EXPECT_FALSE(sink.root().expanded);
  EXPECT_EQ(sink.log.back(), kInternal);
}

// ---- paths and permissions ----

TEST_F(HostileInputTest, PathThatIsNotUtf8ReachesTheFile) {
  const std::string name = "\xff\xfe\x80\x1b[0m\tx.exe";
  // Shown as UTF-8: each stray byte becomes U+FFFD; the front ends escape
  // the controls.
  const std::string shown = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x1b[0m\tx.exe";
  const std::string path = WriteImage(fixture::BuildVbImage(fixture::RealisticProject()), name);
  const TraceSink sink = RunPath(path);
  EXPECT_EQ(sink.log.front(), "Analyzing " + shown + " ...");
  EXPECT_EQ(sink.root().caption, shown);
  EXPECT_TRUE(sink.root().expanded);
  EXPECT_THAT(RunPath(path + "\xff").log,
              ElementsAre("Analyzing " + shown + "\xEF\xBF\xBD ...", kOpenFailureLine));
}

// What a child process saw of a run, as lines on a pipe.
std::vector<std::string> RunAsNobody(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    TraceSink sink;
    AnalyzeFile(path, sink);
    std::string out;
    for (const auto& line : sink.log) out += line + "\n";
    const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(ok ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {"child failed: " + std::to_string(status)};
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

TEST_F(HostileInputTest, FileWithoutReadPermissionIsAnOpenFailureForOthers) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to switch to an unprivileged user; AnalyzeFileTest covers it "
                    "for the current user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const Image img = EmptyProject();
  const std::string locked = WriteImage(img, "locked.exe");
  const std::string open = WriteImage(img, "open.exe");
  ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  EXPECT_THAT(RunAsNobody(locked), ElementsAre("Analyzing locked.exe ...", kOpenFailureLine));
  // The same user reaches a readable file in the same folder.
  const auto lines = RunAsNobody(open);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Module List start address at ")) << lines.back();
}

// Inside a run: how the engine holds the file.
TEST_F(HostileInputTest, FileIsHeldReadOnlyAndUnlocked) {
  const std::string path = WriteImage(fixture::BuildVbImage(fixture::RealisticProject()));
  const std::string real = std::filesystem::canonical(path).string();
  int flags = -1;
  int lockStatus = -1;
  MeddlingSink sink("Tree Struct address at", [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() != real) continue;
      std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
      for (std::string key; info >> key;) {
        if (key == "flags:") info >> std::oct >> flags;
      }
    }
    // Another process can open it for writing and take both kinds of lock.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      const bool ok =
          fd >= 0 && ::fcntl(fd, F_SETLK, &lk) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      _exit(ok ? 0 : 1);
    }
    ::waitpid(pid, &lockStatus, 0);
  });
  AnalyzeFile(path, sink);
  ASSERT_TRUE(sink.acted);
  ASSERT_NE(flags, -1) << "no descriptor open on the file during the run";
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(WIFEXITED(lockStatus) && WEXITSTATUS(lockStatus) == 0);
  EXPECT_TRUE(sink.root().expanded);
}

}  // namespace
}  // namespace kovrel::test
