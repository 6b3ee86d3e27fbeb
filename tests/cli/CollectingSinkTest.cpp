/*
 * Checks the sink that keeps what an analysis reports: log lines, and a tree of nodes with
 * property lines. All tests but the last make the reporting calls by hand and read the result back
 * through node views; the last lets AnalyzeFile make them for two images in a row. Order matters
 * in these calls: a parent is added before its children, and a property list is attached before
 * its lines, since attaching starts the list afresh. Handles are good until the results are
 * cleared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ImageBuilder.h"
#include "kovrel/Engine.h"
#include "kovrel/cli/CollectingSink.h"

namespace kovrel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty line acts as a command and is not stored: the log then has no entries, not one empty
// entry, and the next line starts it again.
TEST(CollectingSink, EmptyLogLineEmptiesTheLog) {
  CollectingSink sink;
  sink.LogLine("one");
  sink.LogLine("two");
  EXPECT_THAT(sink.log(), ElementsAre("one", "two"));
  sink.LogLine("");
  EXPECT_THAT(sink.log(), IsEmpty());
  sink.LogLine("three");
  EXPECT_THAT(sink.log(), ElementsAre("three"));
}

TEST(CollectingSink, RecordsTreeInCallOrder) {
  CollectingSink sink;
  const ResultNode root = sink.AddRootNode("a.exe");
  const ResultNode form = sink.AddChildNode(root, "Form1");
  const ResultNode module = sink.AddChildNode(root, "Module1");
  const ResultNode button = sink.AddChildNode(form, "Command1");
  sink.SetNodeImage(root, kImageProject);
  sink.SetNodeImage(button, kImageCommandButton);
  sink.ExpandNode(root);
  // Lines of different nodes interleaved: each node keeps its own order.
  for (const ResultNode n : {root, form, button}) sink.AttachPropertyList(n);
  sink.AddProperty(form, "Name=Form1");
  sink.AddProperty(root, "Name=P");
  sink.AddProperty(form, "Type=Form");
  sink.AddProperty(button, "Name=Command1");
  // The same line a second time. Duplicates are kept, so Form1 ends with three lines.
  sink.AddProperty(form, "Type=Form");

  // Stops the test if there is no root, because dereferencing an empty optional on the next line
  // is undefined.
  ASSERT_TRUE(sink.root().has_value());
  const NodeView r = *sink.root();
  EXPECT_EQ(r.caption(), "a.exe");
  EXPECT_EQ(r.image(), kImageProject);
  EXPECT_TRUE(r.expanded());
  EXPECT_THAT(r.properties(), ElementsAre("Name=P"));
  ASSERT_EQ(r.childCount(), 2u);
  EXPECT_EQ(r.child(0).caption(), "Form1");
  EXPECT_EQ(r.child(1).caption(), "Module1");
  EXPECT_THAT(r.child(0).properties(), ElementsAre("Name=Form1", "Type=Form", "Type=Form"));
  EXPECT_FALSE(r.child(0).expanded());
  // A node whose image was never set reports -1.
  EXPECT_EQ(r.child(0).image(), -1);
  EXPECT_FALSE(r.child(1).hasPropertyList());
  ASSERT_EQ(r.child(0).childCount(), 1u);
  EXPECT_EQ(r.child(0).child(0).image(), kImageCommandButton);
  EXPECT_EQ(sink.node(module).caption(), "Module1");
  EXPECT_EQ(sink.node(button).handle(), button);
  EXPECT_EQ(sink.nodeCount(), 4u);
}

TEST(CollectingSink, TellsWhetherTheListCameBeforeTheFirstLine) {
  CollectingSink sink;
  const ResultNode root = sink.AddRootNode("r");
  const ResultNode good = sink.AddChildNode(root, "good");
  const ResultNode late = sink.AddChildNode(root, "late");
  sink.AttachPropertyList(good);
  sink.AddProperty(good, "Name=good");
  // Accepted although the node has no list yet. The attach that follows discards the line, leaving
  // one list with 0 lines, and does not turn listBeforeFirstLine true afterwards.
  sink.AddProperty(late, "Name=late");
  sink.AttachPropertyList(late);

  EXPECT_TRUE(sink.node(good).listBeforeFirstLine());
  EXPECT_EQ(sink.node(good).listsAttached(), 1);
  EXPECT_FALSE(sink.node(late).listBeforeFirstLine());
  // A new list replaces the old one, lines and all.
  EXPECT_EQ(sink.node(late).propertyCount(), 0u);
  EXPECT_EQ(sink.node(late).listsAttached(), 1);
}

TEST(CollectingSink, ClearResultsDropsEveryNodeAndItsHandles) {
  CollectingSink sink;
  const ResultNode old = sink.AddRootNode("old");
  sink.AttachPropertyList(old);
  sink.AddProperty(old, "Name=old");
  sink.LogLine("kept");
  sink.ClearResults();
  sink.ClearPropertyView();

  EXPECT_FALSE(sink.root().has_value());
  EXPECT_EQ(sink.nodeCount(), 0u);
  // Clearing the results leaves the log alone; the two clear calls are also counted separately.
  EXPECT_THAT(sink.log(), ElementsAre("kept"));
  EXPECT_EQ(sink.resultClears(), 1);
  EXPECT_EQ(sink.propertyViewClears(), 1);
  EXPECT_THROW(sink.AddChildNode(old, "x"), std::out_of_range);
  // A default handle belongs to no node and is refused in the same way as a stale one.
  EXPECT_THROW(sink.AddProperty(ResultNode{}, "x"), std::out_of_range);
  // Even once the next run's root sits where the old one was.
  const ResultNode fresh = sink.AddRootNode("new");
  // The old handle must not reach the new root, so a node's position alone cannot be what a handle
  // is checked by.
  EXPECT_THROW(sink.AddChildNode(old, "x"), std::out_of_range);
  EXPECT_THROW(sink.SetNodeImage(old, 0), std::out_of_range);
  EXPECT_NO_THROW(sink.AddChildNode(fresh, "x"));
}

TEST(CollectingSink, KeepsEveryTextIntactAcrossManyNodes) {
  // Enough text to span many storage blocks, with an oversized line between
  // small ones; a stored text that moved or was overwritten shows up here.
  CollectingSink sink;
  const ResultNode root = sink.AddRootNode("root");
  constexpr int kNodes = 60000;
  const std::string big(100000, 'b');
  for (int i = 0; i < kNodes; ++i) {
    const ResultNode n = sink.AddChildNode(root, "node" + std::to_string(i));
    sink.AttachPropertyList(n);
    sink.AddProperty(n, "Name=node" + std::to_string(i));
    // True for i = 7, 20007 and 40007, so three nodes get the oversized line and have three lines
    // where the others have two.
    if (i % 20000 == 7) sink.AddProperty(n, big);
    // An empty property is stored as a line, unlike an empty log line, which clears the log.
    sink.AddProperty(n, "");
  }
  const NodeView r = *sink.root();
  ASSERT_EQ(r.childCount(), static_cast<std::size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    const NodeView n = r.child(static_cast<std::size_t>(i));
    // Assertions, so that one damaged text ends the test at the first bad node and does not report
    // thousands.
    ASSERT_EQ(n.caption(), "node" + std::to_string(i));
    const auto lines = n.properties();
    ASSERT_EQ(lines.size(), i % 20000 == 7 ? 3u : 2u);
    ASSERT_EQ(lines.front(), "Name=node" + std::to_string(i));
    if (lines.size() == 3) {
      ASSERT_EQ(lines[1], big);
    }
    ASSERT_EQ(lines.back(), "");
  }
}

TEST(CollectingSink, SecondRunHoldsNothingOfTheFirst) {
  // Named per process: test processes may run side by side.
  const auto dir = std::filesystem::path(::testing::TempDir());
  const std::string tag = std::to_string(getpid());
  const std::string realistic = (dir / ("sink_realistic" + tag + ".exe")).string();
  const std::string notVb = (dir / ("sink_notvb" + tag + ".exe")).string();
  fixture::BuildVbImage(fixture::RealisticProject()).WriteTo(realistic);
  fixture::BuildNonVbPe().WriteTo(notVb);

  CollectingSink sink;
  AnalyzeFile(realistic, sink);
  // Makes sure the first run left a tree; otherwise finding none after the second would prove
  // nothing.
  ASSERT_TRUE(sink.root().has_value());
  EXPECT_FALSE(sink.HasErrorLine());
  // The test clears nothing between the runs, so the first run's tree and log must go through the
  // calls AnalyzeFile itself makes.
  AnalyzeFile(notVb, sink);
  EXPECT_FALSE(sink.root().has_value());
  EXPECT_EQ(sink.nodeCount(), 0u);
  ASSERT_FALSE(sink.log().empty());
  // The first entry belongs to the second run, so the earlier log is gone too. It gives the file's
  // name without its folder.
  EXPECT_EQ(sink.log().front(), "Analyzing sink_notvb" + tag + ".exe ...");
  EXPECT_TRUE(sink.log().back().starts_with(kErrorPrefix));
  EXPECT_TRUE(sink.HasErrorLine());
  std::filesystem::remove(realistic);
  std::filesystem::remove(notVb);
}

}  // namespace
}  // namespace kovrel::cli
