// The MSFT type-library reader: a coclass's source dispinterface read by
// DISPID and name, from a bare library, a PE's TYPELIB resource and
// folders of them; hostile libraries end in a problem, never a loop.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "ComFixtures.h"
#include "EngineTest.h"
#include "TypeLibrary.h"

namespace kovrel::test {
namespace {

using fixture::BuildTypeLibrary;
using fixture::CoclassDesc;
using fixture::TestGuid;
using fixture::TypeLibraryDesc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A ListView-like control whose events are not numbered 1..n, and a
// second class without a default interface.
TypeLibraryDesc Library() {
  TypeLibraryDesc lib;
  lib.name = "GridLib";
  // The events stand in no numeric order, and one DISPID is negative, so a reader that sorted them
  // or numbered them by position fails the tests below. The library comes to five type infos: two
  // classes, their two event interfaces and the default interface that ListGrid alone has.
  lib.classes = {
      {"ListGrid",
       TestGuid(0x10),
       "__ListGrid",
       TestGuid(0x20),
       {{4, "ItemClick"}, {-600, "Click"}, {0x60020000, "ColumnClick"}, {1, "BeforeEdit"}}},
      {"Ticker", TestGuid(0x30), "__Ticker", TestGuid(0x40), {{1, "Tick"}}, false},
  };
  return lib;
}

class TypeLibraryTest : public EngineTest {
 protected:
  // The claimed size is the vector's whole length, so every read inside the vector is also inside
  // the library. A test that needs the claim and the data to disagree calls ReadTypeLibrary
  // itself.
  TypeLibraryContents ReadBytes(const std::vector<std::uint8_t>& bytes) {
    InputFile file(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return ReadTypeLibrary(file, 0, static_cast<std::uint32_t>(bytes.size()));
  }
};

TEST_F(TypeLibraryTest, ReadsEachCoclassWithItsSourceInterface) {
  // Both settings of helpDll must give the same contents: the flag changes the library's bytes but
  // none of the values checked here.
  for (const bool helpDll : {false, true}) {
    TypeLibraryDesc desc = Library();
    desc.helpDll = helpDll;
    const TypeLibraryContents lib = ReadBytes(BuildTypeLibrary(desc).bytes);
    // The streamed text is evaluated when the assertion fails, that is when a problem is present,
    // so a nullopt is not dereferenced on success.
    ASSERT_EQ(lib.problem, std::nullopt) << *lib.problem;
    EXPECT_EQ(lib.name, "GridLib");
    ASSERT_EQ(lib.classes.size(), 2u);
    const CoclassEvents& grid = lib.classes[0];
    EXPECT_EQ(grid.progId, "GridLib.ListGrid");
    EXPECT_EQ(grid.clsid, TestGuid(0x10));
    EXPECT_EQ(grid.eventsIid, TestGuid(0x20));
    // ElementsAre compares position by position, so this also requires the events to keep the
    // library's own order, 4 before -600 before 0x60020000 before 1.
    EXPECT_THAT(grid.events, ElementsAre(Pair(4, "ItemClick"), Pair(-600, "Click"),
                                         Pair(0x60020000, "ColumnClick"), Pair(1, "BeforeEdit")));
    EXPECT_EQ(grid.EventOf(1), "BeforeEdit");
    // DISPID 2 lies between existing ones but names no event; a lookup that misses gives an empty
    // name, not a neighbour's.
    EXPECT_EQ(grid.EventOf(2), "");
    EXPECT_EQ(lib.classes[1].progId, "GridLib.Ticker");
    // A class without a default interface must still have its source interface found, so the
    // reader can't rely on the events being the second interface of a class.
    EXPECT_THAT(lib.classes[1].events, ElementsAre(Pair(1, "Tick")));
  }
}

TEST_F(TypeLibraryTest, ReadsTheTypeLibResourceOfAPe) {
  const std::vector<std::uint8_t> pe =
      fixture::BuildTypeLibraryPe(BuildTypeLibrary(Library()).bytes);
  InputFile file(std::span<const std::uint8_t>(pe.data(), pe.size()));
  // The result has two levels: nullopt says that the file holds no library, while a library that
  // can't be read in full comes back with its problem set.
  const auto lib = ReadTypeLibraryFile(file);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->problem, std::nullopt);
  ASSERT_EQ(lib->classes.size(), 2u);
  EXPECT_EQ(lib->classes[0].EventOf(4), "ItemClick");
}

TEST_F(TypeLibraryTest, FilesWithoutALibraryGiveNone) {
  std::vector<std::uint8_t> pe = fixture::BuildTypeLibraryPe(BuildTypeLibrary(Library()).bytes);
  // The resource type renamed: no TYPELIB.
  for (std::size_t i = 0; i + 2 < pe.size(); ++i)
    if (pe[i] == 'T' && pe[i + 2] == 'Y' && pe[i + 4] == 'P') pe[i] = 'X';
  const fixture::Image notVb = fixture::BuildNonVbPe();
  // The elements of the braced list must share one type for the loop to compile. notVb is const,
  // so the address of its bytes is a pointer to const, and as_const makes the other pointer match.
  for (const std::vector<std::uint8_t>* bytes : {&std::as_const(pe), &notVb.bytes}) {
    InputFile file(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
    EXPECT_EQ(ReadTypeLibraryFile(file), std::nullopt);
  }
}

TEST_F(TypeLibraryTest, SltgIsRefused) {
  std::vector<std::uint8_t> bytes = BuildTypeLibrary(Library()).bytes;
  // Just the four signature bytes change. The rest is still a well-formed MSFT library, so the
  // refusal must come from the signature and not from a later failure to make sense of the data.
  bytes[0] = 'S', bytes[1] = 'L', bytes[2] = 'T', bytes[3] = 'G';
  const TypeLibraryContents lib = ReadBytes(bytes);
  EXPECT_EQ(lib.problem, "SLTG type library: not read");
  EXPECT_TRUE(lib.classes.empty());
}

// Each hostile change to the library ends in its problem.
struct Hostile {
  // Becomes the last part of the test's name through the suite's name generator, so it must be
  // unique in the suite and made of letters and digits.
  const char* name;
  // Gets the library with the offsets the builder noted (directory, typeInfos, references,
  // memberBlocks), so a change hits one chosen field without searching the bytes.
  std::function<void(fixture::BuiltTypeLibrary&)> spoil;
  // A part of the expected problem, not the whole text; it must still be specific enough to tell
  // this check from the others.
  const char* problem;
};

class HostileTypeLibraryTest : public TypeLibraryTest,
                               public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileTypeLibraryTest, EndsInAProblem) {
  // Built anew for each parameter, so the damage of one case can't reach the next.
  fixture::BuiltTypeLibrary lib = BuildTypeLibrary(Library());
  GetParam().spoil(lib);
  const TypeLibraryContents read = ReadBytes(lib.bytes);
  ASSERT_TRUE(read.problem.has_value());
  EXPECT_THAT(*read.problem, HasSubstr(GetParam().problem));
}

std::uint32_t U32(std::size_t v) {
  return static_cast<std::uint32_t>(v);
}

// Changes are computed from the layout: directory entries take 16 bytes, so entry 7 starts at 7 *
// 16, and type infos take 0x64. A first segment cut to 0x64 bytes holds one type info where the
// library has five, hence the "5 type infos" problem. Segment 7 is moved to the library's size,
// the first offset past its end. In classTypes, first indexes the class's own type info and second
// that of its event interface.
INSTANTIATE_TEST_SUITE_P(
    Libraries, HostileTypeLibraryTest,
    ::testing::Values(
        Hostile{"NotMsft", [](auto& l) { l.Put32(0, 0x12345678); }, "no MSFT type library"},
        Hostile{"TypeCountBeyondTheFile", [](auto& l) { l.Put32(0x20, 0x40000000); },
                "more type infos than the file holds"},
        Hostile{"TypeCountBeyondItsSegment", [](auto& l) { l.Put32(l.directory + 4, 0x64); },
                "5 type infos beyond their segment"},
        Hostile{"SegmentOutOfRange",
                [](auto& l) { l.Put32(l.directory + 7 * 16, U32(l.bytes.size())); },
                "segment 7 lies outside the library"},
        Hostile{
            "NameOutOfItsSegment",
            [](auto& l) { l.Put32(l.typeInfos + l.classTypes[0].first * 0x64 + 0x34, 0x7FFFFFF0); },
            "name lies outside its segment"},
        Hostile{
            "GuidOutOfItsSegment",
            [](auto& l) { l.Put32(l.typeInfos + l.classTypes[0].first * 0x64 + 0x2C, 0x10000); },
            "GUID lies outside its segment"},
        Hostile{"ReferenceChainLoops",
                [](auto& l) {
                  // The default interface's record points back at itself.
                  l.Put32(l.references + 12, 0);
                },
                "reference chain loops"},
        Hostile{"ReferenceOutOfItsSegment", [](auto& l) { l.Put32(l.references + 12, 0x4000); },
                "reference lies outside its segment"},
        Hostile{"MemberCountBeyondTheLibrary",
                [](auto& l) {
                  // The member count belongs to the event interface, so second is used here. Both
                  // bytes of its low half become 0xFF, which asks for 65535 members, far more than
                  // the library's bytes can hold.
                  const std::size_t ti = l.typeInfos + l.classTypes[0].second * 0x64;
                  l.bytes[ti + 0x18] = 0xFF;
                  l.bytes[ti + 0x19] = 0xFF;
                },
                "members beyond the library"},
        Hostile{
            "MemberBlockOutOfRange",
            [](auto& l) { l.Put32(l.typeInfos + l.classTypes[0].second * 0x64 + 4, 0x7FFFFFF0); },
            "member block lies outside the library"},
        Hostile{"MemberLengthOutOfRange", [](auto& l) { l.Put32(l.memberBlocks[0], 0xFFFFFF00); },
                "members beyond the library"}),
    [](const auto& hostile) { return std::string(hostile.param.name); });

TEST_F(TypeLibraryTest, TruncatedLibrariesEndInAProblemAtEveryLength) {
  const std::vector<std::uint8_t> whole = BuildTypeLibrary(Library()).bytes;
  // The last 8 bytes are never read: the record offsets of the last
  // interface's member block and the last coclass's empty one.
  for (std::size_t size = 0; size < whole.size() - 8; size += 7) {
    // Steps of 7, an odd number, let the cuts fall at all positions within a 4-byte field, between
    // fields as well as inside them. The first cut, at 0, leaves an empty file.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(size));
    InputFile file(std::span<const std::uint8_t>(cut.data(), cut.size()));
    // The size the resource claims is the whole one: reads past the end fail.
    const TypeLibraryContents lib = ReadTypeLibrary(file, 0, U32(whole.size()));
    EXPECT_TRUE(lib.problem.has_value()) << "cut at " << size;
    // What it kept is whole: every class with its name and all its events.
    for (const CoclassEvents& c : lib.classes) {
      EXPECT_TRUE(c.progId == "GridLib.ListGrid" || c.progId == "GridLib.Ticker") << c.progId;
      // A class whose events were cut off must be dropped, not kept with a shorter list: a caller
      // could not tell a missing event from one that doesn't exist.
      EXPECT_EQ(c.events.size(), c.progId == "GridLib.ListGrid" ? 4u : 1u) << "cut at " << size;
    }
  }
}

TEST(TypeLibraryIndexTest, FindsByClsidThenProgIdThenEventsInterface) {
  TypeLibraryIndex index;
  TypeLibraryContents a;
  // Each library's events give DISPID 1 a different name, so the name that comes back tells which
  // class was found.
  a.classes.push_back({TestGuid(0x10), "GridLib.ListGrid", TestGuid(0x20), {{1, "A"}}});
  TypeLibraryContents b;
  b.classes.push_back({TestGuid(0x50), "Other.Thing", TestGuid(0x60), {{1, "B"}}});
  // A second build of the first class, with a new CLSID: never preferred.
  b.classes.push_back({TestGuid(0x70), "GridLib.ListGrid", TestGuid(0x20), {{1, "C"}}});
  index.Add(std::move(a));
  index.Add(std::move(b));
  // Counts the libraries added, not their classes: there are two here although they hold three
  // classes.
  EXPECT_EQ(index.libraries, 2u);
  const Guid none = TestGuid(0x99);
  struct Case {
    Guid clsid;
    const char* progId;
    Guid iidA, iidB;
    const char* event;  // nullptr: none found
  };
  // The rows take away one key at a time. In the first, the CLSID wins over a ProgID that names
  // another class. In the second the ProgID decides, and A shows that the class added first is
  // kept over C, which has the same ProgID. The third and fourth match by either of the two
  // interface ids, again with A before C. The last matches nothing.
  for (const Case& c : {
           Case{TestGuid(0x50), "GridLib.ListGrid", none, none, "B"},
           Case{none, "gridlib.LISTGRID", none, none, "A"},  // ProgIDs ignore case
           Case{none, "", none, TestGuid(0x60), "B"},
           Case{none, "No.Such", TestGuid(0x20), none, "A"},
           Case{none, "No.Such", none, none, nullptr},
       }) {
    const CoclassEvents* found = index.Find(c.clsid, c.progId, c.iidA, c.iidB);
    if (c.event == nullptr) {
      EXPECT_EQ(found, nullptr) << c.progId;
    } else {
      ASSERT_NE(found, nullptr) << c.progId;
      EXPECT_EQ(found->EventOf(1), c.event) << c.progId;
    }
  }
}

TEST_F(TypeLibraryTest, FoldersAreReadOnceOnFirstNeed) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_ / "libs";
  fs::create_directories(folder);
  TypeLibraryDesc other;
  other.name = "Other";
  other.classes = {{"Thing", TestGuid(0x50), "__Thing", TestGuid(0x60), {{2, "Changed"}}}};
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the folder is read.
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
  // The upper-case extension checks that extensions match in any case.
  write("GRID.OCX", fixture::BuildTypeLibraryPe(BuildTypeLibrary(Library()).bytes));
  write("other.tlb", BuildTypeLibrary(other).bytes);
  write("plain.dll", fixture::BuildNonVbPe().bytes);  // no library
  write("empty.olb", {});
  // The same library under CLSID 0x80, which no other file here uses: finding that CLSID would
  // prove that notes.txt had been read.
  TypeLibraryDesc ignored = other;
  ignored.classes[0].clsid = TestGuid(0x80);
  write("notes.txt", BuildTypeLibrary(ignored).bytes);  // not a library's extension
  // A folder whose name ends like a library's must be passed over, not opened as a file.
  fs::create_directories(folder / "sub.ocx");

  // The second folder doesn't exist; it must add nothing and must not keep the first from being
  // read.
  TypeLibraryFolders folders({folder.string(), (dir_ / "missing").string()});
  // Creating the object reads nothing, so Read() is still false. Asking for the count is the first
  // need, and after it Read() is true. The count is 2 for GRID.OCX and other.tlb; the other
  // entries hold no library or are passed over.
  EXPECT_FALSE(folders.Read());
  EXPECT_EQ(folders.LibraryCount(), 2u);
  EXPECT_TRUE(folders.Read());
  const TypeLibraryIndex& index = folders.Index();
  const Guid none = TestGuid(0x99);
  ASSERT_NE(index.Find(TestGuid(0x10), "", none, none), nullptr);
  EXPECT_EQ(index.Find(TestGuid(0x10), "", none, none)->EventOf(4), "ItemClick");
  ASSERT_NE(index.Find(TestGuid(0x50), "", none, none), nullptr);
  EXPECT_EQ(index.Find(TestGuid(0x50), "", none, none)->EventOf(2), "Changed");
  EXPECT_EQ(index.Find(TestGuid(0x80), "", none, none), nullptr);
  // Read once: a library added now is not seen.
  write("late.tlb", BuildTypeLibrary(ignored).bytes);
  // late.tlb has an accepted extension and a sound library, so nothing but the earlier reading can
  // explain that its class isn't found.
  EXPECT_EQ(folders.Index().Find(TestGuid(0x80), "", none, none), nullptr);
}

// A class's library as an Object line names it: the header's GUID and
// version, the file it was found in; none for a library that names no
// GUID or a class no library has.
TEST_F(TypeLibraryTest, LibraryOfAClassByProgId) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_ / "objects";
  fs::create_directories(folder);
  TypeLibraryDesc grid = Library();
  grid.libraryGuid = TestGuid(0xA0);
  grid.major = 2;
  grid.minor = 1;
  // Its header gets no GUID, though its class has a CLSID and a ProgID like any other.
  TypeLibraryDesc anonymous;
  anonymous.name = "Anon";
  anonymous.classes = {{"Thing", TestGuid(0x50), "__Thing", TestGuid(0x60), {{2, "Changed"}}}};
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
  write("GRID.OCX", fixture::BuildTypeLibraryPe(BuildTypeLibrary(grid).bytes));
  write("anon.tlb", BuildTypeLibrary(anonymous).bytes);
  TypeLibraryFolders folders({folder.string()});
  const std::string progId = grid.name + "." + grid.classes[0].name;
  const auto library = folders.LibraryOfClass(progId);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->guid, GuidText(TestGuid(0xA0)));
  EXPECT_EQ(library->major, 2);
  EXPECT_EQ(library->minor, 1);
  // The bare file name with the case it has on disk, without the folder.
  EXPECT_EQ(library->file, "GRID.OCX");
  std::string upper = progId;
  // toupper is defined for unsigned char values and EOF, so a char that may be negative is
  // converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(folders.LibraryOfClass(upper), library) << "ProgIDs match in any case";
  // The class itself is in a library that was read; what is missing is the GUID an Object line
  // would need.
  EXPECT_EQ(folders.LibraryOfClass("Anon.Thing"), std::nullopt) << "its header names no GUID";
  EXPECT_EQ(folders.LibraryOfClass("Nowhere.Thing"), std::nullopt);
}

// Empty pieces are dropped and spaces kept. "::/a::" splits into five pieces, of which four are
// empty, and leaves "/a" alone.
TEST(TypeLibraryFoldersTest, SplitsAColonSeparatedList) {
  struct Case {
    const char* list;
    std::vector<std::string> folders;
  };
  for (const Case& c : {Case{"", {}}, Case{"/a", {"/a"}}, Case{"/a:/b c", {"/a", "/b c"}},
                        Case{"::/a::", {"/a"}}, Case{":", {}}})
    EXPECT_EQ(TypeLibraryFolders::SplitList(c.list), c.folders) << c.list;
}

// The library VB wrote into a real control: its coclass's events are the
// `Event` lines of the control's source, in order.
TEST(TypeLibraryRealSampleTest, OcxLibraryHasTheSourcesEvents) {
  namespace fs = std::filesystem;
  const char* samples = std::getenv("KOVREL_REAL_SAMPLES");
  const fs::path sample =
      (samples != nullptr ? fs::path(samples)
                          : fs::path(KOVREL_SOURCE_DIR) / "../shared/real-samples") /
      "small-listview-ocx";
  // The samples are optional, so a machine without them skips the test instead of failing it.
  if (!fs::exists(sample / "SmallListView.ocx")) GTEST_SKIP() << "no real samples here";
  std::vector<std::string> declared;
  std::ifstream source(sample / "SListView.ctl", std::ios::binary);
  // "Event " takes 6 characters and the name runs to the parenthesis. In "Event ItemClick(" the
  // parenthesis is at 15, so 15 - 6 = 9 characters are taken.
  for (std::string line; std::getline(source, line);)
    if (line.starts_with("Event ")) declared.push_back(line.substr(6, line.find('(') - 6));
  InputFile file((sample / "SmallListView.ocx").string());
  const auto lib = ReadTypeLibraryFile(file);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->problem, std::nullopt);
  // Found by the end of its ProgID, so the test doesn't depend on the library's name.
  const auto it =
      std::find_if(lib->classes.begin(), lib->classes.end(),
                   [](const CoclassEvents& c) { return c.progId.ends_with(".SListView"); });
  ASSERT_NE(it, lib->classes.end());
  std::vector<std::string> names;
  for (const auto& [dispid, name] : it->events) names.push_back(name);
  EXPECT_EQ(names, declared);
  // Two empty lists would be equal, so this keeps the comparison above from passing when no
  // declaration was read.
  ASSERT_FALSE(declared.empty());
}

}  // namespace
}  // namespace kovrel::test
