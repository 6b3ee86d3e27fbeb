/*
 * Drives a CollectingSink through the calls an analysis makes and reads the outcome back through
 * its log and through NodeView. AddRootNode and AddChildNode return the handles by which later
 * calls name a node, so a parent has to be added before its children, and ClearResults makes the
 * handles given out before it unusable. The log lives apart from the tree and is emptied by a rule
 * of its own. The last test swaps the hand-made calls for AnalyzeFile on two generated images, to
 * show that one sink can serve run after run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ImageBuilder.h"
#include "kovrel/Engine.h"
#include "kovrel/formats/CollectingSink.h"

namespace kovrel::formats {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies each line into a string of its own, so the result does not depend on views into the
// sink's storage.
std::vector<std::string> Lines(const NodeView& node) {
  std::vector<std::string> out;
  node.forEachProperty([&out](std::string_view line) { out.emplace_back(line); });
  return out;
}

TEST(CollectingSink, EmptyLogLineEmptiesTheLog) {
  CollectingSink sink;
  sink.LogLine("one");
  sink.LogLine("two");
  EXPECT_THAT(sink.log(), ElementsAre("one", "two"));
  // An empty string acts as a reset, not as a blank entry: both earlier lines go, and "three" then
  // starts a log of one.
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
  sink.AddProperty(form, "Type=Form");

  ASSERT_TRUE(sink.root().has_value());
  // Taken once and kept: the checks at the end change the sink and read the change through this
  // same view, so a NodeView has to show the sink's present state, not a snapshot.
  const NodeView r = *sink.root();
  EXPECT_EQ(r.caption(), "a.exe");
  EXPECT_EQ(r.image(), kImageProject);
  EXPECT_TRUE(r.expanded());
  EXPECT_THAT(Lines(r), ElementsAre("Name=P"));
  ASSERT_EQ(r.childCount(), 2u);
  EXPECT_EQ(r.child(0).caption(), "Form1");
  EXPECT_EQ(r.child(1).caption(), "Module1");
  // Equal lines are not merged, so the second "Type=Form" counts as a third line.
  EXPECT_THAT(Lines(r.child(0)), ElementsAre("Name=Form1", "Type=Form", "Type=Form"));
  EXPECT_FALSE(r.child(0).expanded());
  // A node on which SetNodeImage was never called reports -1.
  EXPECT_EQ(r.child(0).image(), -1);
  EXPECT_EQ(r.child(1).propertyCount(), 0u);
  ASSERT_EQ(r.child(0).childCount(), 1u);
  EXPECT_EQ(r.child(0).child(0).image(), kImageCommandButton);
  EXPECT_EQ(r.child(0).child(0).caption(), "Command1");
  EXPECT_EQ(r.child(1).caption(), "Module1");
  // No list was ever attached to this node, yet its line is accepted and stored.
  sink.AddProperty(module, "Name=Module1");
  sink.SetNodeImage(button, kImageLabel);
  EXPECT_THAT(Lines(r.child(1)), ElementsAre("Name=Module1"));
  EXPECT_EQ(r.child(0).child(0).image(), kImageLabel);
}

TEST(CollectingSink, ANewListReplacesTheOldOneLinesAndAll) {
  CollectingSink sink;
  const ResultNode root = sink.AddRootNode("r");
  sink.AttachPropertyList(root);
  sink.AddProperty(root, "Name=old");
  sink.AttachPropertyList(root);
  sink.AddProperty(root, "Name=new");
  EXPECT_THAT(Lines(*sink.root()), ElementsAre("Name=new"));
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
  EXPECT_THAT(sink.topLevel(), IsEmpty());
  EXPECT_THAT(sink.log(), ElementsAre("kept"));
  // The handle is refused while the tree is empty, and so is a default-constructed one, which
  // names no node.
  EXPECT_THROW(sink.AddChildNode(old, "x"), std::out_of_range);
  EXPECT_THROW(sink.AddProperty(ResultNode{}, "x"), std::out_of_range);
  // Even once the next run's root sits where the old one was.
  const ResultNode fresh = sink.AddRootNode("new");
  // A position alone could not tell old from fresh here, so a stale handle must be recognised by
  // something more than where its node was.
  EXPECT_THROW(sink.AddChildNode(old, "x"), std::out_of_range);
  EXPECT_THROW(sink.SetNodeImage(old, 0), std::out_of_range);
  EXPECT_NO_THROW(sink.AddChildNode(fresh, "x"));
}

TEST(CollectingSink, KeepsEveryTextIntactAcrossManyNodes) {
  // Enough text to span several storage blocks, with lines larger than a
  // block between small ones and a first text larger than a run's first,
  // small block; a stored text that moved or was overwritten shows up here.
  CollectingSink sink;
  const std::string rootCaption(100000, 'r');
  const ResultNode root = sink.AddRootNode(rootCaption);
  constexpr int kNodes = 120000;
  const std::string big(std::size_t{5} << 20, 'b');
  for (int i = 0; i < kNodes; ++i) {
    const ResultNode n = sink.AddChildNode(root, "node" + std::to_string(i));
    sink.AttachPropertyList(n);
    sink.AddProperty(n, "Name=node" + std::to_string(i));
    // Nodes 7, 40007 and 80007 get the 5 MiB line, so they hold three lines and the others two.
    if (i % 40000 == 7) sink.AddProperty(n, big);
    // Unlike an empty log line, an empty property clears nothing: it is stored as a line and must
    // come back last.
    sink.AddProperty(n, "");
  }
  const NodeView r = *sink.root();
  EXPECT_EQ(r.caption(), rootCaption);
  ASSERT_EQ(r.childCount(), static_cast<std::size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    const NodeView n = r.child(static_cast<std::size_t>(i));
    ASSERT_EQ(n.caption(), "node" + std::to_string(i));
    const auto lines = Lines(n);
    ASSERT_EQ(lines.size(), i % 40000 == 7 ? 3u : 2u);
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
  // Without a tree from the first run, the emptiness checked after the second would prove nothing.
  ASSERT_TRUE(sink.root().has_value());
  EXPECT_FALSE(sink.HasErrorLine());
  // The test clears nothing in between, so AnalyzeFile itself has to drop the first run's tree and
  // log.
  AnalyzeFile(notVb, sink);
  EXPECT_FALSE(sink.root().has_value());
  EXPECT_THAT(sink.topLevel(), IsEmpty());
  ASSERT_FALSE(sink.log().empty());
  EXPECT_EQ(sink.log().front(), "Analyzing sink_notvb" + tag + ".exe ...");
  EXPECT_TRUE(sink.log().back().starts_with(kErrorPrefix));
  EXPECT_TRUE(sink.HasErrorLine());
  std::filesystem::remove(realistic);
  std::filesystem::remove(notVb);
}

}  // namespace
}  // namespace kovrel::formats
