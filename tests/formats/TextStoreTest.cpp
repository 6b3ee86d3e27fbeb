#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kovrel/formats/TextStore.h"

namespace kovrel::formats {
namespace {

std::vector<std::string> LinesFrom(const TextStore& store, std::uint32_t first) {
  std::vector<std::string> out;
  for (std::uint32_t at = first; at != TextStore::kNone; at = store.NextLine(at))
    out.emplace_back(store.Line(at));
  return out;
}

class TextStoreTest : public ::testing::TestWithParam<TextStore::Blocks> {};

// Lengths on each side of where their encoding grows a byte, the empty
// text, every byte value, and texts larger than a block, which get one of
// their own while the block being filled goes on.
TEST_P(TextStoreTest, EveryTextComesBackAsStored) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  std::vector<std::string> texts = {"", "a", everyByte};
  for (const std::size_t n : {127u, 128u, 16383u, 16384u, 65536u, 2097151u, 2097152u, 5000000u})
    texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  // Enough small ones around the big ones to cross from the first block
  // into the large ones.
  for (int i = 0; i < 20000; ++i) texts.push_back("Name=cmd" + std::to_string(i));

  TextStore store(GetParam());
  std::vector<std::uint32_t> refs;
  for (const std::string& t : texts) {
    refs.push_back(store.Add(t));
    EXPECT_NE(refs.back(), TextStore::kNone);
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(store.Text(refs[i]), texts[i]) << "text " << i;
  EXPECT_GE(store.Capacity(), std::size_t{5000000} + 2097152 + 2097151);
}

TEST_P(TextStoreTest, InterleavedListsKeepTheirOwnOrder) {
  TextStore store(GetParam());
  std::uint32_t firstA = TextStore::kNone, lastA = TextStore::kNone;
  std::uint32_t firstB = TextStore::kNone, lastB = TextStore::kNone;
  std::vector<std::string> a, b;
  for (int i = 0; i < 3000; ++i) {
    // Captions between the lines, as a tree stores them.
    store.Add("caption " + std::to_string(i));
    a.push_back("A" + std::to_string(i));
    lastA = store.AppendLine(a.back(), lastA);
    if (firstA == TextStore::kNone) firstA = lastA;
    if (i % 3 == 0) {
      b.push_back(std::string(static_cast<std::size_t>(i), 'b'));
      lastB = store.AppendLine(b.back(), lastB);
      if (firstB == TextStore::kNone) firstB = lastB;
    }
  }
  EXPECT_EQ(LinesFrom(store, firstA), a);
  EXPECT_EQ(LinesFrom(store, firstB), b);
  EXPECT_EQ(store.NextLine(lastA), TextStore::kNone);

  const std::uint32_t lone = store.AppendLine("", TextStore::kNone);
  EXPECT_EQ(LinesFrom(store, lone), std::vector<std::string>{""});
}

TEST_P(TextStoreTest, ClearFreesTheBlocksAndStartsAgain) {
  TextStore store(GetParam());
  const std::uint32_t first = store.Add("first");
  for (int i = 0; i < 100000; ++i) store.Add("Name=Text1");
  EXPECT_GT(store.Capacity(), std::size_t{1} << 20);
  store.Clear();
  EXPECT_EQ(store.Capacity(), 0u);
  EXPECT_EQ(store.Add("again"), first);
  EXPECT_EQ(store.Text(first), "again");
  // A small run's first block: small where the later ones are large.
  EXPECT_EQ(store.Capacity(),
            GetParam() == TextStore::Blocks::kPlain ? std::size_t{1} << 20 : std::size_t{64} << 10);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TextStoreTest,
                         ::testing::Values(TextStore::Blocks::kLarge, TextStore::Blocks::kPlain),
                         [](const auto& param) {
                           return param.param == TextStore::Blocks::kPlain ? "Plain" : "Large";
                         });

}  // namespace
}  // namespace kovrel::formats
