// The file layer on its own: records anywhere in and around a file of a few
// blocks, read through its cache, give the file's bytes or fail exactly
// where the file ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "EngineTest.h"
#include "InputFile.h"
#include "ReadingRules.h"

namespace kovrel::test {
namespace {

constexpr std::size_t kDefaultBlock = InputFile::kBlockSize;

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return bytes;
}

class InputFileTest : public EngineTest {};

// The same with blocks of each size a reader asks for (0 for the default),
// from a file on disk and from the same bytes in memory.
struct BlocksCase {
  std::size_t block;
  bool inMemory;
};

class InputFileBlocksTest : public InputFileTest, public ::testing::WithParamInterface<BlocksCase> {
 protected:
  std::size_t Block() const { return GetParam().block == 0 ? kDefaultBlock : GetParam().block; }
  // content must outlive the file when it is read from memory.
  std::unique_ptr<InputFile> Open(const std::vector<std::uint8_t>& content) {
    if (GetParam().inMemory) {
      return GetParam().block == 0 ? std::make_unique<InputFile>(std::span(content))
                                   : std::make_unique<InputFile>(std::span(content), Block());
    }
    const std::string path = WriteFile(content);
    return GetParam().block == 0 ? std::make_unique<InputFile>(path)
                                 : std::make_unique<InputFile>(path, Block());
  }
};

INSTANTIATE_TEST_SUITE_P(
    Sizes, InputFileBlocksTest,
    ::testing::Values(BlocksCase{0, false}, BlocksCase{2 * kDefaultBlock, false},
                      BlocksCase{1000, false}, BlocksCase{0, true}, BlocksCase{1000, true}),
    [](const auto& p) {
      return "block_" + std::to_string(p.param.block) + (p.param.inMemory ? "_memory" : "_file");
    });

TEST_P(InputFileBlocksTest, RecordsAnywhereGiveTheFilesBytesOrFailAtItsEnd) {
  const std::size_t block = Block();
  const std::size_t length = 3 * block + 100;
  const std::vector<std::uint8_t> content = Pattern(length);
  const struct {
    std::size_t offset, size;
    bool fits;
  } cases[] = {
      {0, 64, true},
      {0, 0, true},
      {block - 10, 20, true},                 // across a block boundary
      {2 * block - 1, block + 2, true},       // across two
      {0, length, true},                      // the whole file at once
      {length - 10, 10, true},                // up to the last byte
      {length - 10, 11, false},               // one byte too far
      {length - 100, 256, false},             // a name block cut by the end
      {3 * block, 101, false},                // in the short last block
      {length, 1, false},                     // at the end
      {length + 5000, 1, false},              // past it, in a block of its own
      {std::size_t{0x7FFFFF00}, 256, false},  // near the largest offset
  };
  const auto owned = Open(content);
  InputFile& file = *owned;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    std::vector<std::uint8_t> got(c.size, 0xEE);
    file.Seek(static_cast<std::int32_t>(c.offset));
    if (c.fits) {
      ASSERT_NO_THROW(file.ReadExact(got.data(), c.size));
      EXPECT_TRUE(std::equal(got.begin(), got.end(),
                             content.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    } else {
      EXPECT_THROW(file.ReadExact(got.data(), c.size), ReadFailure);
    }
    // The same bytes without a copy, where they lie in one block.
    std::vector<std::uint8_t> scratch(c.size, 0xEE);
    file.Seek(static_cast<std::int32_t>(c.offset));
    if (c.fits) {
      const std::uint8_t* span = nullptr;
      ASSERT_NO_THROW(span = file.ReadSpan(c.size, scratch.data()));
      EXPECT_TRUE(
          std::equal(span, span + c.size, content.begin() + static_cast<std::ptrdiff_t>(c.offset)));
      const bool oneBlock = c.size == 0 || c.offset / block == (c.offset + c.size - 1) / block;
      EXPECT_EQ(span == scratch.data(), !oneBlock);
    } else {
      EXPECT_THROW(file.ReadSpan(c.size, scratch.data()), ReadFailure);
    }
  }
  // A failed read leaves the file usable: a later positioning reads again.
  std::uint8_t first[4];
  file.Seek(0);
  file.ReadExact(first, sizeof first);
  EXPECT_EQ(first[1], content[1]);
  EXPECT_NO_THROW(file.Close());
  EXPECT_THROW(file.ReadExact(first, 1), ReadFailure);
}

TEST_F(InputFileTest, ReadsGoOnWhereTheLastOneEnded) {
  const std::vector<std::uint8_t> content = Pattern(2 * kDefaultBlock);
  InputFile file(WriteFile(content));
  file.Seek(static_cast<std::int32_t>(kDefaultBlock - 3));
  std::uint8_t a[2], b[4];
  file.ReadExact(a, sizeof a);
  file.ReadExact(b, sizeof b);  // continues across the boundary
  EXPECT_EQ(a[0], content[kDefaultBlock - 3]);
  EXPECT_EQ(b[0], content[kDefaultBlock - 1]);
  EXPECT_EQ(b[3], content[kDefaultBlock + 2]);
  // A read without a copy moves on as far.
  std::uint8_t scratch[4];
  EXPECT_EQ(*file.ReadSpan(2, scratch), content[kDefaultBlock + 3]);
  file.ReadExact(a, 1);
  EXPECT_EQ(a[0], content[kDefaultBlock + 5]);
  EXPECT_THROW(file.Seek(-1), ReadFailure);
  EXPECT_THROW(file.Seek(INT32_MIN), ReadFailure);
}

TEST_P(InputFileBlocksTest, MoreBlocksThanTheCacheHoldsAreReadAgainCorrectly) {
  const std::size_t block = Block();
  constexpr std::size_t kBlocks = InputFile::kBlockCount * 2 + 3;
  const std::vector<std::uint8_t> content = Pattern(kBlocks * block);
  const auto owned = Open(content);
  InputFile& file = *owned;
  // Every block in turn, three rounds, each read straddling into the next
  // block where there is one: every read replaces a block the cache held.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const std::size_t at = b * block + (b + 1 < kBlocks ? block - 5 : 17);
      std::uint8_t got[10];
      file.Seek(static_cast<std::int32_t>(at));
      file.ReadExact(got, sizeof got);
      for (std::size_t i = 0; i < sizeof got; ++i) ASSERT_EQ(got[i], content[at + i]) << at;
    }
  }
}

// A name is the text of its 256-byte block up to the first NUL, read
// whole wherever it lies, and decoded from the ANSI code page.
TEST_F(InputFileTest, NamesAreTheirBlocksTextWhereverTheBlockLies) {
  std::vector<std::uint8_t> content(2 * kDefaultBlock + 300, 'x');
  const auto put = [&](std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
    content[at + text.size()] = 0;
  };
  put(10, "Form1");
  put(kDefaultBlock - 3, "cmdAcross");      // the text itself crosses a block boundary
  put(2 * kDefaultBlock - 200, "Caf\xE9");  // the block crosses it, the text does not
  InputFile file(WriteFile(content));
  const struct {
    std::size_t offset;
    std::string name;
  } cases[] = {
      {10, "Form1"},
      {kDefaultBlock - 3, "cmdAcross"},
      {2 * kDefaultBlock - 200, "Caf\xC3\xA9"},
      {2 * kDefaultBlock, std::string(256, 'x')},  // no NUL: the whole block
  };
  std::string into = "a name longer than any of the above, held before";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ReadNameBlock(file, static_cast<std::int32_t>(c.offset)), c.name);
    ReadNameBlock(file, static_cast<std::int32_t>(c.offset), into);
    EXPECT_EQ(into, c.name);
  }
  // A block the file's end cuts short is no name, and what was held stays.
  const auto cut = static_cast<std::int32_t>(content.size() - 255);
  EXPECT_THROW(ReadNameBlock(file, cut), ReadFailure);
  EXPECT_THROW(ReadNameBlock(file, cut, into), ReadFailure);
  EXPECT_EQ(into, std::string(256, 'x'));
}

}  // namespace
}  // namespace kovrel::test
