// What a run asks of the file system: one open, one fstat, then one
// positioned read of each 16 KiB block that holds a record, the first time a
// record needs it, one close. Never a block twice, never a mapping; the
// bytes read are those of the blocks alone, however long the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CountingSink.h"
#include "ImageBuilder.h"
#include "ImageSurgery.h"
#include "InputFile.h"
#include "IoTrace.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"

namespace kovrel {
namespace {

using fixture::Image;
using iotrace::Call;
using iotrace::Event;

// The file is read in blocks of this size at multiples of it; a run keeps
// eight, more than the records of any program in these tests are spread over.
constexpr std::size_t kBlock = std::size_t{16} << 10;

// Record sizes in the file format.
constexpr std::size_t kDosHeader = 64, kPeHeader = 120, kEntryStub = 6, kMainHead = 8,
                      kScanWindow = 256, kAnchorBlock = 56, kProjectInfo = 304, kProjectStruct = 36,
                      kTreeStruct = 52, kDescriptor = 48, kNameBlock = 256, kFormObjectInfo = 108,
                      kControlRecord = 40, kEventTable = 64, kSectionHeader = 40;

struct Read {
  std::int64_t offset;
  std::size_t size;
  bool operator==(const Read&) const = default;
};

void PrintTo(const Read& r, std::ostream* os) {
  *os << "(" << r.offset << ", " << r.size << ")";
}

// The records a complete run uses, in order, from where the builder put
// each.
std::vector<Read> Records(const Image& image) {
  const fixture::Layout& at = image.at;
  auto off = [](std::size_t o) { return static_cast<std::int64_t>(o); };
  std::vector<Read> r = {
      {0, kDosHeader},
      {off(at.peHeader), kPeHeader},
      {off(at.sectionTable), kSectionHeader * at.sectionCount},  // the whole table at once
      {off(at.entryPoint) - 1, kEntryStub},
      {off(at.mainStruct), kMainHead},
      {off(at.mainStruct), kScanWindow},
      {off(at.anchorBlock), kAnchorBlock},
      {off(at.projectInfo), kProjectInfo},
      {off(at.projectStruct), kProjectStruct},
      {off(at.treeStruct), kTreeStruct},
      {off(at.moduleList), kDescriptor},
  };
  for (const auto& m : at.modules) {
    r.push_back({off(m.name), kNameBlock});
    if (!m.controls.empty() ||
        image.Get32(m.descriptor + fixture::field::kModuleKind) == fixture::kKindForm) {
      r.push_back({off(m.objectInfo), kFormObjectInfo});
    }
    for (const auto& c : m.controls) {
      r.push_back({off(c.record), kControlRecord});
      r.push_back({off(c.name), kNameBlock});
      r.push_back({off(c.eventTable), kEventTable});
    }
    r.push_back({off(m.descriptor + kDescriptor), kDescriptor});
  }
  return r;
}

// The reads that serve these records from a file of fileSize bytes: each
// block the first time a record reaches into it, asked whole. A record that
// runs past the end is the last: its read comes up short.
std::vector<Read> Blocks(const std::vector<Read>& records, std::size_t fileSize) {
  std::vector<Read> reads;
  for (const Read& record : records) {
    const auto first = static_cast<std::size_t>(record.offset) / kBlock;
    const auto last = (static_cast<std::size_t>(record.offset) + record.size - 1) / kBlock;
    for (std::size_t b = first; b <= last; ++b) {
      const Read block{static_cast<std::int64_t>(b * kBlock), kBlock};
      if (std::find(reads.begin(), reads.end(), block) == reads.end()) reads.push_back(block);
      if ((b + 1) * kBlock > fileSize) return reads;
    }
    if (static_cast<std::size_t>(record.offset) + record.size > fileSize) return reads;
  }
  return reads;
}

std::vector<Read> ExpectedReads(const Image& image) {
  return Blocks(Records(image), image.bytes.size());
}

// What the kernel hands over for those reads: each block as far as the file
// goes.
std::size_t BytesOf(const std::vector<Read>& reads, std::size_t fileSize) {
  std::size_t n = 0;
  for (const Read& r : reads) {
    const auto at = static_cast<std::size_t>(r.offset);
    n += at >= fileSize ? 0 : std::min(r.size, fileSize - at);
  }
  return n;
}

struct Traced {
  test::CountingSink sink;
  std::vector<Event> events;
  iotrace::KernelReads kernel;  // read system calls the kernel counted during the run
};

class ReadCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrel-reads-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const Image& image) {
    const std::string path = (dir_ / "t.exe").string();
    image.WriteTo(path);
    return path;
  }

  static Traced Run(const std::string& path, const AnalyzeOptions& options = {}) {
    Traced t;
    const auto before = iotrace::TakeKernelSnapshot();
    iotrace::Start();
    AnalyzeFile(path, t.sink, options);
    t.events = iotrace::Stop();
    t.kernel = iotrace::KernelReadsBetween(before, iotrace::TakeKernelSnapshot());
    return t;
  }

  std::filesystem::path dir_;
};

std::string Dump(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events) s += iotrace::Describe(e) + "\n";
  return s;
}

// The calls around the reads: one read-only open, one fstat of it, and the
// reads on that descriptor; a close of it last; nothing else at all.
std::vector<Read> CheckShape(const std::vector<Event>& events) {
  std::vector<Read> reads;
  if (events.size() < 3) {
    ADD_FAILURE() << "too few calls:\n" << Dump(events);
    return reads;
  }
  const Event& open = events.front();
  EXPECT_EQ(open.call, Call::kOpen) << Dump(events);
  EXPECT_GE(open.fd, 0);
  EXPECT_EQ(open.flags & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(open.flags & (O_CREAT | O_TRUNC | O_APPEND), 0);

  const Event& fstat = events[1];
  EXPECT_EQ(fstat.call, Call::kFstat) << Dump(events);
  EXPECT_EQ(fstat.fd, open.fd);

  const Event& close = events.back();
  EXPECT_EQ(close.call, Call::kClose) << Dump(events);
  EXPECT_EQ(close.fd, open.fd);
  EXPECT_EQ(close.result, 0);

  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    const Event& e = events[i];
    // A read at the current position, a seek, a mapping, a second stat or
    // a second open all break the reading rules.
    EXPECT_EQ(e.call, Call::kPread) << "call " << i << ": " << iotrace::Describe(e);
    EXPECT_EQ(e.fd, open.fd);
    reads.push_back({e.offset, e.size});
  }
  return reads;
}

TEST(IoTraceTest, records_open_pread_and_close_with_their_arguments) {
  // Guards the tests below against a trace that silently records nothing.
  const std::string self = "/proc/self/exe";
  iotrace::Start();
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  char byte;
  const auto n = ::pread(fd, &byte, 1, 0);
  ::close(fd);
  const auto events = iotrace::Stop();
  ASSERT_EQ(n, 1);
  ASSERT_EQ(events.size(), 3u) << Dump(events);
  EXPECT_EQ(events[1].call, Call::kPread);
  EXPECT_EQ(events[1].offset, 0);
  EXPECT_EQ(events[1].size, 1u);
}

TEST_F(ReadCountTest, a_small_program_is_read_in_one_call) {
  const Image image = fixture::BuildVbImage(fixture::RealisticProject());
  ASSERT_LE(image.bytes.size(), kBlock);
  const Traced t = Run(Write(image));
  ASSERT_FALSE(t.sink.log.empty());
  EXPECT_TRUE(t.sink.rootExpanded) << t.sink.log.back();

  const std::vector<Read> reads = CheckShape(t.events);
  EXPECT_EQ(reads, (std::vector<Read>{{0, kBlock}}));
  // Whatever route a read takes, the kernel counts it: no read hides in a
  // stream or a helper that the trace does not wrap. The file's end is known
  // from the open, so no second call asks for it.
  EXPECT_EQ(t.kernel.calls, 1u);
  EXPECT_EQ(t.kernel.bytes, image.bytes.size());
}

TEST_F(ReadCountTest, reads_do_not_grow_with_the_file_length) {
  Image image = fixture::BuildVbImage(fixture::RealisticProject());
  const std::vector<Read> expected = ExpectedReads(image);
  image.PadTo(image.bytes.size() + (std::size_t{8} << 20));
  const Traced t = Run(Write(image));
  EXPECT_TRUE(t.sink.rootExpanded);
  EXPECT_EQ(CheckShape(t.events), expected);
  EXPECT_EQ(t.kernel.calls, expected.size());
  EXPECT_EQ(t.kernel.bytes, expected.size() * kBlock);
}

TEST_F(ReadCountTest, records_spread_over_several_blocks_read_each_block_once) {
  const struct {
    const char* name;
    fixture::ProjectDesc project;
    std::size_t nodes;   // 0: not counted here
    std::size_t blocks;  // how many the records lie in
  } cases[] = {
      {"every_module_kind_and_a_large_form",
       [] {
         fixture::ProjectDesc p;
         p.modules.push_back({fixture::kKindModule, "modA", {}, {}});
         p.modules.push_back({fixture::kKindClass, "clsB", {}, {}});
         p.modules.push_back({fixture::kKindForm, "frmEmpty", {}, {}});
         fixture::ModuleDesc big{fixture::kKindForm, "frmBig", {}, {}};
         for (int i = 0; i < 300; ++i)
           big.controls.push_back({fixture::kTextBox, "txt" + std::to_string(i),
                                   fixture::Addr(0x1000 + 4 * static_cast<std::size_t>(i)), 0});
         p.modules.push_back(big);
         return p;
       }(),
       1u + 4u + 300u, 3},
      // 512-byte alignment puts every record 0xC00 below its address.
      {"vb5_program", fixture::Vb5Project(), 0, 1},
      // The records far from the headers: the blocks between are never read.
      {"records_after_a_gap",
       [] {
         fixture::ProjectDesc p = fixture::RealisticProject();
         p.dataStart = 0x40000 + 0x3FF0;  // records straddle two blocks
         return p;
       }(),
       0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = fixture::BuildVbImage(c.project);
    const Traced t = Run(Write(image));
    ASSERT_FALSE(t.sink.log.empty());
    EXPECT_TRUE(t.sink.rootExpanded) << t.sink.log.back();
    if (c.nodes != 0) {
      EXPECT_EQ(t.sink.nodes, c.nodes);
    }
    const std::vector<Read> expected = ExpectedReads(image);
    EXPECT_EQ(expected.size(), c.blocks);
    EXPECT_EQ(CheckShape(t.events), expected);
    EXPECT_EQ(t.kernel.calls, expected.size());
    EXPECT_EQ(t.kernel.bytes, BytesOf(expected, image.bytes.size()));
  }
}

TEST_F(ReadCountTest, a_long_control_array_reads_the_file_once_front_to_back) {
  // 20,000 records of 40 bytes run to the end of the file: each block is
  // read once, in order, and every byte of the file once in all; then the
  // read past the end fails with no block read twice.
  const Image image = hostile::ControlsToTheEnd(20'000);
  const Traced t = Run(Write(image));
  ASSERT_FALSE(t.sink.log.empty());
  EXPECT_EQ(t.sink.log.back(), kReadFailureLine);
  EXPECT_EQ(t.sink.nodes, 2u + 20'000u);
  const std::vector<Read> reads = CheckShape(t.events);
  const std::size_t blocks = (image.bytes.size() + kBlock - 1) / kBlock;
  ASSERT_GE(reads.size(), blocks);
  for (std::size_t i = 0; i < blocks; ++i)
    EXPECT_EQ(reads[i], (Read{static_cast<std::int64_t>(i * kBlock), kBlock})) << i;
  // A file that ends on a block boundary needs one more read to find its end.
  EXPECT_LE(reads.size(), blocks + 1);
  EXPECT_EQ(t.kernel.calls, reads.size());
  EXPECT_EQ(t.kernel.bytes, image.bytes.size());
}

TEST_F(ReadCountTest, literal_rules_read_the_same_blocks) {
  // The section table lies in the first block, which the DOS header reads.
  const Image image = fixture::BuildVbImage(fixture::RealisticProject());
  std::vector<Read> records = Records(image);
  records.erase(records.begin() + 2);
  const std::vector<Read> expected = Blocks(records, image.bytes.size());
  const Traced t = Run(Write(image), AnalyzeOptions{.literal = true});
  EXPECT_TRUE(t.sink.rootExpanded);
  EXPECT_EQ(CheckShape(t.events), expected);
  EXPECT_EQ(t.kernel.calls, expected.size());
}

TEST_F(ReadCountTest, a_file_that_is_not_an_executable_costs_one_read) {
  Image text;
  text.bytes.assign(4096, 'x');
  const Traced t = Run(Write(text));
  ASSERT_FALSE(t.sink.log.empty());
  EXPECT_EQ(t.sink.log.back(), "ERROR: This is not a valid executable.");
  EXPECT_EQ(CheckShape(t.events), (std::vector<Read>{{0, kBlock}}));
  EXPECT_EQ(t.kernel.calls, 1u);
  EXPECT_EQ(t.kernel.bytes, text.bytes.size());
}

TEST_F(ReadCountTest, a_read_past_the_end_is_the_last_read_and_the_file_is_closed) {
  Image image = fixture::BuildVbImage(fixture::RealisticProject());
  // The first form's fourth control has its event table past the end.
  const auto& victim = image.at.modules.at(0).controls.at(3);
  constexpr std::int64_t kPastEnd = 0x7FFF0000;
  image.Put32(victim.record + fixture::field::kControlEventTable, fixture::Addr(kPastEnd));
  std::vector<Read> records = Records(image);
  const auto failing = std::find(records.begin(), records.end(),
                                 Read{static_cast<std::int64_t>(victim.eventTable), kEventTable});
  ASSERT_NE(failing, records.end());
  records.erase(failing, records.end());
  std::vector<Read> expected = Blocks(records, image.bytes.size());
  expected.push_back(
      {kPastEnd / static_cast<std::int64_t>(kBlock) * static_cast<std::int64_t>(kBlock), kBlock});

  const Traced t = Run(Write(image));
  ASSERT_FALSE(t.sink.log.empty());
  EXPECT_EQ(t.sink.log.back(), kReadFailureLine);
  EXPECT_FALSE(t.sink.rootExpanded);
  // Nothing is retried: the failing read is the last, then the close.
  EXPECT_EQ(CheckShape(t.events), expected);
  EXPECT_EQ(t.kernel.calls, expected.size());
}

TEST_F(ReadCountTest, a_name_cut_by_the_end_of_the_file_fails_without_a_further_read) {
  // The file ends 100 bytes into the first module's name block.
  Image image = fixture::BuildVbImage(fixture::RealisticProject());
  const std::size_t name = image.at.modules.at(0).name;
  image.bytes.resize(name + 100);
  const Traced t = Run(Write(image));
  ASSERT_FALSE(t.sink.log.empty());
  EXPECT_EQ(t.sink.log.back(), kReadFailureLine);
  EXPECT_EQ(CheckShape(t.events), (std::vector<Read>{{0, kBlock}}));
  EXPECT_EQ(t.kernel.calls, 1u);
}

TEST_F(ReadCountTest, a_description_reads_blocks_twice_as_long_each_once) {
  // A form of 1,000 more controls: its records, names and event tables fill
  // several blocks, which the description reads once each.
  fixture::ProjectDesc project = fixture::CodeProject();
  for (int i = 0; i < 1000; ++i)
    project.modules[0].controls.push_back({fixture::kTextBox,
                                           "txt" + std::to_string(i),
                                           0,
                                           0,
                                           {},
                                           fixture::IntrinsicGuid(fixture::kGuidTextBox)});
  const Image image = fixture::BuildVbImage(project);
  constexpr std::size_t kDescriptionBlock = 2 * kBlock;
  const std::size_t blocks = (image.bytes.size() + kDescriptionBlock - 1) / kDescriptionBlock;
  ASSERT_GE(blocks, 3u);
  const std::string path = Write(image);
  const auto before = iotrace::TakeKernelSnapshot();
  iotrace::Start();
  const ProgramDescription d = DescribeProgram(path, {}, CodeReading::kLocate);
  const std::vector<Event> events = iotrace::Stop();
  const iotrace::KernelReads kernel =
      iotrace::KernelReadsBetween(before, iotrace::TakeKernelSnapshot());
  EXPECT_THAT(d.problems, ::testing::IsEmpty());
  ASSERT_EQ(d.modules.at(0).controls.size(), 1004u);
  std::vector<Read> expected;
  for (std::size_t i = 0; i < blocks; ++i)
    expected.push_back({static_cast<std::int64_t>(i * kDescriptionBlock), kDescriptionBlock});
  std::vector<Read> reads = CheckShape(events);
  std::sort(reads.begin(), reads.end(),
            [](const Read& a, const Read& b) { return a.offset < b.offset; });
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(kernel.calls, blocks);
  EXPECT_EQ(kernel.bytes, image.bytes.size());
}

// A record of a block or more (a code section, a packed image) is one read
// straight into the caller's buffer, wherever it lies and however it ends;
// the blocks are not read for it.
TEST_F(ReadCountTest, a_record_of_a_block_or_more_is_one_read_of_its_own) {
  std::vector<std::uint8_t> content(5 * kBlock + 100);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  const std::string path = (dir_ / "blocks.bin").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  const struct {
    std::size_t offset, size;
    bool fits;
  } cases[] = {
      {0, kBlock, true},                  // one block's length at a block's start
      {100, kBlock, true},                // the same across two blocks
      {3, 3 * kBlock + 7, true},          // across four
      {0, content.size(), true},          // the whole file
      {4 * kBlock, kBlock + 100, true},   // up to the last byte
      {4 * kBlock, kBlock + 101, false},  // one byte too many: the read comes up short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    std::vector<std::uint8_t> got(c.size, 0xEE);
    iotrace::Start();
    {
      InputFile file(path);
      file.Seek(static_cast<std::int32_t>(c.offset));
      if (c.fits) {
        EXPECT_NO_THROW(file.ReadExact(got.data(), c.size));
      } else {
        EXPECT_THROW(file.ReadExact(got.data(), c.size), ReadFailure);
      }
      file.Close();
    }
    const std::vector<Event> events = iotrace::Stop();
    EXPECT_EQ(CheckShape(events),
              (std::vector<Read>{{static_cast<std::int64_t>(c.offset), c.size}}));
    const std::size_t there = std::min(c.size, content.size() - c.offset);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(there),
                           content.begin() + static_cast<std::ptrdiff_t>(c.offset)));
  }
}

TEST_F(ReadCountTest, a_missing_file_is_neither_read_nor_stated) {
  iotrace::Start();
  test::CountingSink sink;
  AnalyzeFile((dir_ / "absent.exe").string(), sink);
  const auto events = iotrace::Stop();
  ASSERT_EQ(events.size(), 1u) << Dump(events);
  EXPECT_EQ(events[0].call, Call::kOpen);
  EXPECT_LT(events[0].fd, 0);
  EXPECT_EQ(sink.log.back(), kOpenFailureLine);
}

}  // namespace
}  // namespace kovrel
