// The run as a whole: clearing, the open and its failures, the four endings,
// and what the run leaves behind on the file and the descriptors.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <new>

#include "EngineTest.h"

namespace kovrel::test {
namespace {

using ::testing::ElementsAre;
const std::string kOpen(kOpenFailureLine);
// Two different endings share this text: a file that ends too early, and an allocation failure
// thrown by the sink while the tree is built.
const std::string kInternal(kReadFailureLine);

class AnalyzeFileTest : public EngineTest {};

// The order shows in what is left. The banner logged beforehand is gone, so clearing empties the
// log too, and the "Analyzing" line survives, so it is written after the clearing. An empty path
// has no file name, which leaves two spaces side by side in that line.
TEST_F(AnalyzeFileTest, ClearsEverythingBeforeAnnouncingTheFile) {
  TraceSink sink;
  sink.LogLine("banner");
  AnalyzeFile("", sink);
  EXPECT_THAT(sink.calls, ElementsAre("ClearResults", "ClearPropertyView"));
  EXPECT_THAT(sink.log, ElementsAre("Analyzing  ...", kOpen));
}

TEST_F(AnalyzeFileTest, OpenFailures) {
  const std::string dir = dir_.string();
  ASSERT_EQ(::mkfifo((dir_ / "fifo.exe").c_str(), 0600), 0);
  // The target gone.exe is never created, so the link itself exists but opening it fails.
  ASSERT_EQ(::symlink((dir_ / "gone.exe").c_str(), (dir_ / "dangling.exe").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "folder.exe").c_str(), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir_ / "sock.exe").string();
  // Strictly less, so that at least one zero of the cleared sun_path is left behind the copied
  // path to end it.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The announced name is what follows the last slash: "sock.exe" for the socket's path, nothing
  // at all for a path that ends in a slash. In the last case the explicit length 7 keeps the zero
  // byte and the "b" behind it in the string, and the announced name must hold them as well.
  const struct {
    std::string path;
    std::string announced;
  } cases[] = {
      {"", ""},
      {dir + "/missing.exe", "missing.exe"},
      {dir + "/folder.exe", "folder.exe"},
      {dir + "/fifo.exe", "fifo.exe"},  // must not block
      {sockPath, "sock.exe"},
      {"/dev/null", "null"},
      {dir + "/dangling.exe", "dangling.exe"},
      {dir + "/", ""},
      {std::string("a.exe\0b", 7), std::string("a.exe\0b", 7)},
  };
  // Counted after the socket was opened, and compared before it is closed, so the socket is in
  // both numbers and only a descriptor kept by a run can make them differ.
  const int before = OpenDescriptorCount();
  for (const auto& c : cases) {
    const TraceSink sink = RunPath(c.path);
    EXPECT_THAT(sink.log, ElementsAre("Analyzing " + c.announced + " ...", kOpen)) << c.path;
    EXPECT_TRUE(sink.nodes.empty());
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  ::close(sock);
}

// A POSIX file name may hold any bytes; what the run shows is UTF-8.
TEST_F(AnalyzeFileTest, FileNameIsShownAsUtf8) {
  // U+FFFD in UTF-8. One is expected for each rejected byte, not one for each broken sequence: the
  // two bytes E2 82 give two of them, F4 90 80 80 four.
  const std::string bad = "\xEF\xBF\xBD";
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"caf\xC3\xA9.exe", "caf\xC3\xA9.exe"},
      {"\xF0\x9F\x98\x80.exe", "\xF0\x9F\x98\x80.exe"},
      {"\xE9.exe", bad + ".exe"},                                // Latin-1, not UTF-8
      {"\xE2\x82.exe", bad + bad + ".exe"},                      // cut short
      {"\xC0\xAF.exe", bad + bad + ".exe"},                      // overlong
      {"\xE0\x80\xAF.exe", bad + bad + bad + ".exe"},            // overlong
      {"\xED\xA0\x80.exe", bad + bad + bad + ".exe"},            // surrogate
      {"\xF4\x90\x80\x80.exe", bad + bad + bad + bad + ".exe"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    // None of these files is created. The name is announced before the open fails, so the log
    // alone shows how it was converted.
    EXPECT_THAT(RunPath((dir_ / c.name).string()).log,
                ElementsAre("Analyzing " + c.shown + " ...", kOpen));
  }
}

TEST_F(AnalyzeFileTest, UnreadableFileIsAnOpenFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  const std::string path = WriteImage(EmptyProject());
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  EXPECT_THAT(RunPath(path).log, ElementsAre("Analyzing t.exe ...", kOpen));
}

// Three endings are driven from one project: read to the end, stopped at a tree marker set to
// zero, and cut 10 bytes into the event table of the first module's third control. The cases hold
// references to the images, so the images have to live as long as the loop.
TEST_F(AnalyzeFileTest, EveryEndingClosesTheFileAndLeavesItUnchanged) {
  const fixture::Image realistic = fixture::BuildVbImage(fixture::RealisticProject());
  fixture::Image badTree = realistic;
  badTree.Put32(badTree.at.treeStruct + fixture::field::kTreeMarker, 0);
  fixture::Image cut = realistic;
  cut.TruncateAt(realistic.at.modules[0].controls[2].eventTable + 10);
  const struct {
    const char* name;
    const fixture::Image& image;
    std::string last;
  } cases[] = {
      {"complete", realistic,
       "Module List start address at " +
           HexText(static_cast<std::uint32_t>(realistic.at.moduleList))},
      {"stopped", badTree, "ERROR: Invalid Tree Struct."},
      {"read_failure", cut, kInternal},
  };
  for (const auto& c : cases) {
    const std::string path = WriteImage(c.image, std::string(c.name) + ".exe");
    // The word struct is needed here, because stat also names the function called on the next
    // line.
    struct stat st0 {};
    ASSERT_EQ(::stat(path.c_str(), &st0), 0);
    const int before = OpenDescriptorCount();
    const TraceSink sink = RunPath(path);
    EXPECT_EQ(OpenDescriptorCount(), before) << c.name;
    EXPECT_EQ(sink.log.back(), c.last) << c.name;

    struct stat st1 {};
    ASSERT_EQ(::stat(path.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, c.image.bytes) << c.name;
    // Nothing holds it: it can be renamed and deleted at once.
    EXPECT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
    EXPECT_EQ(::unlink((path + ".moved").c_str()), 0);
  }
}

TEST_F(AnalyzeFileTest, FileHeldOpenForWritingIsAnalysed) {
  const std::string path = WriteImage(EmptyProject());
  const int writer = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const TraceSink sink = RunPath(path);
  ::close(writer);
  // The root is expanded only by a run that reaches its end, so this one check stands for the
  // whole analysis.
  EXPECT_TRUE(sink.root().expanded);
}

TEST_F(AnalyzeFileTest, SecondRunKeepsNothingOfTheFirst) {
  const std::string first =
      WriteImage(fixture::BuildVbImage(fixture::RealisticProject()), "first.exe");
  const std::string second = WriteImage(fixture::BuildNonVbPe(), "second.exe");
  TraceSink sink;
  AnalyzeFile(first, sink);
  // Without this check the empty tree after the second run would prove nothing.
  ASSERT_GT(sink.nodes.size(), 10u);
  AnalyzeFile(second, sink);
  EXPECT_TRUE(sink.nodes.empty());
  EXPECT_EQ(sink.clearResults, 2);
  EXPECT_EQ(sink.clearPropertyView, 2);
  EXPECT_THAT(sink.log,
              ElementsAre("Analyzing second.exe ...", "Application entry point at 1010",
                          "ERROR: This is not a VB executable (pointer #68 byte sign error)"));
}

// A sink that runs out of memory part-way through the tree.
class FailingSink : public TraceSink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  void AddProperty(ResultNode node, std::string_view line) override {
    // The counter passes zero once: with 8, calls one to seven are stored, the eighth throws
    // before storing anything, and later calls would go through again.
    if (--failAt_ == 0) throw std::bad_alloc();
    TraceSink::AddProperty(node, line);
  }

 private:
  int failAt_;
};

TEST_F(AnalyzeFileTest, FailureWhileBuildingTheTreeIsAnInternalError) {
  const std::string path = WriteImage(fixture::BuildVbImage(fixture::RealisticProject()));
  const int before = OpenDescriptorCount();
  FailingSink sink(8);
  AnalyzeFile(path, sink);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(sink.log.back(), kInternal);
  EXPECT_FALSE(sink.root().expanded);
  // Five lines on the root and two on its first child are the seven calls that came before the
  // throw. What was built stays in the sink, but the root is left unexpanded.
  EXPECT_EQ(sink.root().properties.size(), 5u);
  EXPECT_EQ(sink.child(sink.root(), 0).properties.size(), 2u);
}

TEST_F(AnalyzeFileTest, ErrorLineIsWrittenOnceAndLast) {
  // Cut at every 64th byte of a realistic image: whatever the ending, at most
  // one run-level error line, and it is the last one.
  const fixture::Image full = fixture::BuildVbImage(fixture::RealisticProject());
  for (std::size_t size = 0; size <= full.bytes.size(); size += 64) {
    fixture::Image img = full;
    img.TruncateAt(size);
    const TraceSink sink = Run(img);
    int errors = 0;
    // rfind with position 0 can match only at the start of the line, so this adds 1 for each line
    // that begins with the error prefix.
    for (const auto& line : sink.log) errors += line.rfind(kErrorPrefix, 0) == 0;
    // The tree is checked for being empty first, so root() is asked for only when there is a node.
    // An expanded root then means that this cut did no harm to the walk.
    const bool complete = !sink.nodes.empty() && sink.root().expanded;
    EXPECT_EQ(errors, complete ? 0 : 1) << size;
    if (!complete) {
      EXPECT_EQ(sink.log.back().rfind(kErrorPrefix, 0), 0u) << size;
    }
  }
}

}  // namespace
}  // namespace kovrel::test
