// Packed files: generated programs packed here as UPX packs them, unpacked
// back to the original image byte for byte (each method, each filter, the
// imports, relocations and resources), every check of a hostile pack
// refused with its reason, and the operations reading the unpacked program
// as they read the original.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EngineTest.h"
#include "InputFile.h"
#include "UpxImage.h"
#include "UpxPacker.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"

namespace kovrel::test {
namespace {

using fixture::Image;
using fixture::PackedImage;
using fixture::PackOptions;
using fixture::PackUpx;
using ::testing::ElementsAre;
using Outcome = UpxReading::Outcome;

// Pack header fields.
constexpr std::size_t kVersion = 4, kFormat = 5, kMethod = 6, kUnpackedSum = 8,
                      kUnpackedSize = 0x10, kPackedSize = 0x14, kFilter = 0x1C;

// A native program with imports by name and by ordinal from three DLLs
// (KERNEL32 not first, so the packer's order differs from the IATs'), and
// resources UPX keeps (icons, a version) and compresses (a named type).
Image Program() {
  Image image = fixture::BuildVbImage(fixture::CodeProject());
  fixture::AddImports(image,
                      {{"MSVBVM60.DLL", {std::uint16_t{100}, "__vbaStrCopy", "__vbaFreeStr"}},
                       {"KERNEL32.dll", {"GetTickCount", std::uint16_t{17}}},
                       {"USER32.dll", {"MessageBoxA", "SetWindowLongA", "GetWindowLongA"}}});
  // Each entry is type, name or number, language and data. The icon group's data contain zero
  // bytes, so its length is given; without it the string would end at the first zero and be empty.
  fixture::AddResources(
      image, {{std::uint32_t{3}, std::uint32_t{1}, 0x409, std::string(744, '\x7F')},
              {std::uint32_t{3}, std::uint32_t{2}, 0x409, "icon two"},
              {std::uint32_t{14}, std::uint32_t{1}, 0x409, std::string("\0\0\1\0\2\0", 6)},
              {u"CUSTOM", u"SETTINGS", 0x407, "compressed with the image"},
              {std::uint32_t{16}, std::uint32_t{1}, 0x409, "version block"}});
  return image;
}

// Runs the unpacker on bytes in memory, without a file on disk. The second argument lets a test
// lower the bound on what may be allocated.
UpxReading Unpack(const Image& file, std::size_t maxImage = kMaxUnpackedImage) {
  InputFile input(std::span<const std::uint8_t>(file.bytes));
  return ReadUpxImage(input, maxImage);
}

TEST(UpxImageTest, EachMethodAndFilterUnpacksToTheOriginalImage) {
  const Image original = Program();
  for (const std::uint8_t method : std::vector<std::uint8_t>{2, 5, 8, 14}) {
    // Filter 0 means that the code was left unfiltered, so each method is tried with and without a
    // filter to undo.
    for (const std::uint8_t filter : std::vector<std::uint8_t>{0x00, 0x26}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", filter " + std::to_string(filter));
      const PackedImage packed = PackUpx(original, {.method = method, .filter = filter});
      const UpxReading reading = Unpack(packed.file);
      ASSERT_EQ(reading.outcome, Outcome::kUnpacked) << reading.reason;
      // Compared inside EXPECT_TRUE so that a failure doesn't print two whole images.
      EXPECT_TRUE(reading.image == original.bytes);
      // The version is the packer's default, as the options don't set one. Method, filter and both
      // sizes must come out as they went in.
      EXPECT_EQ(reading.facts, (PackingFacts{"UPX", "3.91", std::string(UpxMethodName(method)),
                                             filter, static_cast<std::uint32_t>(packed.packedSize),
                                             static_cast<std::uint32_t>(packed.unpackedSize)}));
    }
  }
}

// Code rich in calls, jumps and conditional jumps, some into the code and
// some out of it, for every filter to change and undo.
Image ProgramWithBranches() {
  Image image = Program();
  const std::size_t at = fixture::AppendPages(image, 0x3000);
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // The longest item written is 6 bytes, so the condition keeps each write inside the added pages.
  // The step is made in the switch, as the items differ in length.
  for (std::size_t p = at; p + 6 < at + 0x3000;) {
    seed = seed * 1103515245 + 12345;
    // The low bits of this kind of generator repeat after short periods, so they are shifted out
    // before r is used.
    const std::uint32_t r = seed >> 8;
    switch (r % 5) {
      case 0:
      case 1:
        // 0xE8 is a call and 0xE9 a jump, each followed by a 32-bit distance. The distance runs
        // from -0x2000 (remainder 0) to 0x1FFF (remainder 0x3FFF), so near the edges of the added
        // pages some targets fall outside them.
        image.Put8(p, r % 2 ? 0xE8 : 0xE9)
            .Put32(p + 1,
                   static_cast<std::uint32_t>(static_cast<std::int32_t>(r % 0x4000) - 0x2000));
        p += 5;
        break;
      case 2:
        // The second byte runs from 0x80 to 0x8F, the sixteen conditional jumps with a 32-bit
        // distance.
        image.Put8(p, 0x0F).Put8(p + 1, static_cast<std::uint8_t>(0x80 | (r & 0x0F)));
        // Between -0x400 and 0x3FF, shorter than for calls and jumps.
        image.Put32(p + 2,
                    static_cast<std::uint32_t>(static_cast<std::int32_t>(r % 0x800) - 0x400));
        p += 6;
        break;
      case 3:
        image.Put32(p, r ^ 0x00E8E900);
        p += 4;
        break;  // stray opcode bytes in data
      default:
        // A single byte shifts what follows, so branches don't stay at aligned offsets.
        image.Put8(p, static_cast<std::uint8_t>(r));
        p += 1;
        break;
    }
  }
  return image;
}

TEST(UpxImageTest, EveryFilterIsUndone) {
  const Image original = ProgramWithBranches();
  for (const std::uint8_t filter : std::vector<std::uint8_t>{0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                                             0x24, 0x25, 0x26, 0x46, 0x49}) {
    SCOPED_TRACE("filter " + HexText(filter));
    PackedImage packed = PackUpx(original, {.method = 2, .filter = filter});
    // Makes sure that the packer really used the filter asked for; had it fallen back to another,
    // the round trip below would prove nothing about this one.
    ASSERT_EQ(packed.file.bytes[packed.header + kFilter], filter);
    const UpxReading reading = Unpack(packed.file);
    ASSERT_EQ(reading.outcome, Outcome::kUnpacked) << reading.reason;
    EXPECT_TRUE(reading.image == original.bytes);
    // The filter did change the code: read without undoing it, it differs.
    packed.file.Put8(packed.header + kFilter, 0);
    // The filter byte is covered by the header's checksum, so without this the file would be
    // refused before any unpacking. The sum of the unpacked data needs no repair: it covers the
    // data as decoded, before a filter is undone.
    packed.FixChecksum();
    const UpxReading unfiltered = Unpack(packed.file);
    ASSERT_EQ(unfiltered.outcome, Outcome::kUnpacked) << unfiltered.reason;
    EXPECT_FALSE(unfiltered.image == original.bytes);
  }
}

TEST(UpxImageTest, RelocatedAddressesOfADllAreRestored) {
  fixture::ProjectDesc project = fixture::ControlLibraryProject();
  Image original = fixture::BuildVbImage(project);
  const fixture::Layout& at = original.at;
  // Addresses 4 bytes apart, a few hundred apart and a page and more apart:
  // each of the list's step encodings.
  const std::vector<std::uint32_t> relocations = {
      static_cast<std::uint32_t>(at.anchorBlock + fixture::field::kAnchorProjectStruct),
      static_cast<std::uint32_t>(at.anchorBlock + fixture::field::kAnchorProjectInfo),
      static_cast<std::uint32_t>(at.projectStruct + fixture::field::kProjectTreeStruct),
      static_cast<std::uint32_t>(at.treeStruct + fixture::field::kTreeModuleList),
      static_cast<std::uint32_t>(at.contentEnd & ~std::size_t{3})};
  // The packer takes these addresses out of the image and stores them as a list of steps; the
  // reader has to walk the list and put each address back.
  const PackedImage packed = PackUpx(original, {.relocations = relocations});
  const UpxReading reading = Unpack(packed.file);
  ASSERT_EQ(reading.outcome, Outcome::kUnpacked) << reading.reason;
  // The packer clears "relocations stripped"; all else is the original.
  Image expected = original;
  // The characteristics are 0x16 bytes into the PE header, and "relocations stripped" is bit 0, so
  // changing the low byte is enough.
  const std::size_t characteristics = at.peHeader + 0x16;
  expected.Put8(characteristics, static_cast<std::uint8_t>(original.bytes[characteristics] & ~1));
  EXPECT_TRUE(reading.image == expected.bytes);
}

TEST(UpxImageTest, ImportNamesLeftInPlaceAreWrittenBack) {
  // When the packer found the names apart, it leaves the descriptors and
  // slots in the image and stores no names address.
  const Image original = Program();
  // The import directory's address in a 32-bit PE header. The generated image has equal file
  // offsets and addresses, which is why the address can index the original's bytes directly.
  const std::uint32_t directory = original.Get32(original.at.peHeader + 0x80);
  const PackedImage packed = PackUpx(
      original, {.alter = [&](fixture::PackBlock& block) {
        // The packed block begins at the first section's address, not at the headers, so an
        // address becomes a block index by taking off 0x1000: 0x1800 is found at 0x800.
        const std::size_t rvamin = 0x1000;
        const auto restore = [&](std::size_t rva, std::size_t size) {
          std::copy_n(original.bytes.begin() + static_cast<std::ptrdiff_t>(rva), size,
                      block.bytes.begin() + static_cast<std::ptrdiff_t>(rva - rvamin));
        };
        // Three descriptors of 20 bytes, one for each DLL of Program(), and the empty one that
        // ends the list.
        restore(directory, 4 * 20);
        // Walks the original, not the block: the name field at 0x0C ends the descriptors when it
        // is zero, and the address at 0x10 leads to the slots, which also end at a zero.
        for (std::size_t d = directory; original.Get32(d + 0x0C) != 0; d += 20)
          for (std::size_t s = original.Get32(d + 0x10); original.Get32(s) != 0; s += 4)
            restore(s, 4);
        // The names' address in the blocks after the original headers.
        const std::size_t count = original.bytes[original.at.peHeader + 6];
        // 248 bytes are the PE signature, file header and optional header (4 + 20 + 224); a
        // section header of 40 bytes follows for each section. The next 4 bytes are the import
        // list's offset, and after them comes the names' address.
        const std::size_t names = block.extraInfo + 248 + 40 * count + 4;
        std::fill_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(names), 4, std::uint8_t{0});
      }});
  const UpxReading reading = Unpack(packed.file);
  ASSERT_EQ(reading.outcome, Outcome::kUnpacked) << reading.reason;
  EXPECT_TRUE(reading.image == original.bytes);
}

TEST(UpxImageTest, FilesWithoutAPackHeaderAreNotPacked) {
  PackedImage renamed = PackUpx(Program());
  // Replaces the four magic bytes at the start of the pack header; the packed data stay as they
  // were, so recognition has to rest on the magic.
  renamed.file.PutBytes(renamed.header, "UPX?");
  // Besides the renamed pack these are a VB program, a PE that is not VB, and 40 bytes that end
  // before offset 0x3C, where the PE header's address would stand.
  const std::vector<Image> images = {fixture::BuildVbImage(fixture::RealisticProject()),
                                     fixture::BuildNonVbPe(), renamed.file,
                                     Image{std::vector<std::uint8_t>(40, 'M'), {}}};
  for (const Image& image : images) EXPECT_EQ(Unpack(image).outcome, Outcome::kNotPacked);
}

TEST(UpxImageTest, AVersionTheFileDoesNotKeepIsNone) {
  const UpxReading reading = Unpack(PackUpx(Program(), {.version = ""}).file);
  ASSERT_EQ(reading.outcome, Outcome::kUnpacked);
  // A missing version is reported as nullopt and doesn't stop the unpacking.
  EXPECT_EQ(reading.facts.version, std::nullopt);
}

struct Hostile {
  std::string name;
  // Changes the finished file. It is null in the cases whose damage is done before compression,
  // through options.alter.
  std::function<void(PackedImage&)> change;
  // Compared as whole texts, not as parts. More than one is listed where the same damage may be
  // caught by different checks.
  std::vector<std::string> reasons;  // any of these
  // Passed to the packer. Damage made by alter is compressed with the rest and summed, so it gets
  // past the sums and reaches the checks on the unpacked data.
  PackOptions options = {};
};

// A width of 1 writes one byte; other widths write four.
void SetField(PackedImage& p, std::size_t field, std::uint32_t value, int width = 1) {
  if (width == 1)
    p.file.Put8(p.header + field, static_cast<std::uint8_t>(value));
  else
    p.file.Put32(p.header + field, value);
  // Without this each changed field would be refused for the header's checksum, and the check
  // meant for the field would not be reached.
  p.FixChecksum();
}

// A field of the packer's data, found again in a test's alteration.
std::function<void(fixture::PackBlock&)> AtExtraInfo(std::size_t offset, std::uint32_t value) {
  // Captures by value, as the returned function runs after the arguments are gone. The value is
  // stored lowest byte first: 0x2000 becomes 00 20 00 00.
  return [=](fixture::PackBlock& b) {
    for (unsigned i = 0; i < 4; ++i)
      b.bytes[b.extraInfo + offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
}

TEST(UpxImageTest, HostilePacksAreRefusedWithTheirReason) {
  const Image original = Program();
  const std::size_t sections = original.bytes[original.at.peHeader + 6];
  // The extra info starts with a copy of the original PE headers, so offsets below this are header
  // fields: 6 is the section count, 0x18 starts the optional header, and 248 + 12 is the first
  // section's address. At this offset the packer's own fields begin: the import list's offset,
  // then the names' address.
  const std::size_t blocks = 248 + 40 * sections;  // after the original headers
  // The first cases change the pack header or the compressed data; the later ones, with a null
  // change, alter the block before it is compressed. In the import list, bytes 0 to 3 locate the
  // DLL's name, 4 to 7 its IAT, byte 8 is the type of the first entry and byte 9 starts its name.
  // A change to byte 3 or 7 therefore sets the highest byte of an offset and throws it far out.
  const std::vector<Hostile> cases = {
      {"checksum", [](PackedImage& p) { p.file.Put8(p.header + 7, 1); }, {"checksum"}},
      {"version", [](PackedImage& p) { SetField(p, kVersion, 11); }, {"version 11"}},
      {"format", [](PackedImage& p) { SetField(p, kFormat, 36); }, {"format 36"}},
      {"method", [](PackedImage& p) { SetField(p, kMethod, 3); }, {"method 3"}},
      {"filter id", [](PackedImage& p) { SetField(p, kFilter, 0x30); }, {"filter 30"}},
      {"u_len beyond the sections",
       [](PackedImage& p) { SetField(p, kUnpackedSize, 0x7FFF0000, 4); },
       {"unpacked size"}},
      {"u_len below c_len",
       [](PackedImage& p) {
         // One less than the compressed size, the nearest value that breaks the rule that packing
         // must not enlarge the data.
         SetField(p, kUnpackedSize, static_cast<std::uint32_t>(p.packedSize - 1), 4);
       },
       {"compressed size"}},
      {"u_len one short",
       [](PackedImage& p) {
         // The decoder is given one byte less room than the stream fills, so it must stop at the
         // bound instead of writing past it.
         SetField(p, kUnpackedSize, static_cast<std::uint32_t>(p.unpackedSize - 1), 4);
       },
       {"decoding"}},
      {"u_len one over",
       [](PackedImage& p) {
         // Here the stream ends one byte before the promised size, which must not pass as success
         // with a byte left unset.
         SetField(p, kUnpackedSize, static_cast<std::uint32_t>(p.unpackedSize + 1), 4);
       },
       {"decoding"}},
      {"c_len beyond the section",
       [](PackedImage& p) { SetField(p, kPackedSize, 0x00F00000, 4); },
       {"compressed size"}},
      {"c_len one short",
       [](PackedImage& p) {
         // The member is lowered together with the header field, so that the sum is made over the
         // shorter data. The sum then fits, and it is the decoder that runs out of input.
         --p.packedSize;
         SetField(p, kPackedSize, static_cast<std::uint32_t>(p.packedSize), 4);
         p.FixPackedSum();
       },
       {"decoding"}},
      {"c_len eight over",
       [](PackedImage& p) {
         // The sum again covers the longer range and fits; the refusal comes from the input left
         // over after the stream's end.
         p.packedSize += 8;
         SetField(p, kPackedSize, static_cast<std::uint32_t>(p.packedSize), 4);
         p.FixPackedSum();
       },
       {"decoding"}},
      {"truncated",
       [](PackedImage& p) { p.file.TruncateAt(p.data + p.packedSize / 2); },
       {"truncated"}},
      {"a flipped compressed byte",
       [](PackedImage& p) { p.file.bytes[p.data + p.packedSize / 2] ^= 0x10; },
       {"adler sum of the packed data"}},
      {"a flipped compressed byte, its sum made good",
       [](PackedImage& p) {
         // The flipped bit may break the stream, or may decode to the right number of wrong bytes.
         // Which one happens depends on the data, so both reasons are accepted.
         p.file.bytes[p.data + p.packedSize / 2] ^= 0x10;
         p.FixPackedSum();
       },
       {"decoding", "adler sum of the unpacked data"}},
      {"unpacked sum",
       [](PackedImage& p) { SetField(p, kUnpackedSum, 0x12345678, 4); },
       {"adler sum of the unpacked data"}},
      {"LZMA properties",
       [](PackedImage& p) {
         // With method 14 the packed data begin with the LZMA properties, and 0xFF is no valid
         // value for them. The sum is repaired so that the properties themselves are checked.
         p.file.bytes[p.data] = 0xFF;
         p.FixPackedSum();
       },
       {"LZMA properties"},
       {.method = 14}},
      {"extra info offset",
       nullptr,
       {"header"},
       {.alter =
            [](fixture::PackBlock& b) {
              // The block ends in a 4-byte offset that leads to the extra info. Setting its two
              // low bytes to F0 FF makes the low half 0xFFF0, away from where the headers' copy
              // starts.
              const std::size_t last = b.bytes.size() - 4;
              b.bytes[last] = 0xF0;
              b.bytes[last + 1] = 0xFF;
            }}},
      {"section count", nullptr, {"header"}, {.alter = AtExtraInfo(6, 0)}},
      {"section address", nullptr, {"header"}, {.alter = AtExtraInfo(248 + 12, 0x2000)}},
      {"section alignment", nullptr, {"header"}, {.alter = AtExtraInfo(0x18 + 0x20, 0x1800)}},
      {"SizeOfImage", nullptr, {"header"}, {.alter = AtExtraInfo(0x18 + 0x38, 0x1000)}},
      {"import list offset", nullptr, {"imports"}, {.alter = AtExtraInfo(blocks, 0x10)}},
      {"import entry type",
       nullptr,
       {"imports"},
       {.alter = [](fixture::PackBlock& b) { b.bytes[b.importList + 8] = 0x02; }}},
      {"IAT beyond the image",
       nullptr,
       {"imports"},
       {.alter = [](fixture::PackBlock& b) { b.bytes[b.importList + 7] = 0x7F; }}},
      {"DLL name outside the sections",
       nullptr,
       {"imports"},
       {.alter = [](fixture::PackBlock& b) { b.bytes[b.importList + 3] = 0x40; }}},
      {"unterminated import name",
       nullptr,
       {"imports"},
       {.alter =
            [](fixture::PackBlock& b) {
              // The list's first name runs to the end of the data.
              std::fill(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.importList + 9),
                        b.bytes.begin() + static_cast<std::ptrdiff_t>(b.extraInfo),
                        std::uint8_t{'A'});
            }}},
      {"block layout",
       nullptr,
       {"header"},
       {.alter =
            [](fixture::PackBlock& b) {
              // One byte more between the headers and the offset that ends the data.
              b.bytes.insert(b.bytes.end() - 4, std::uint8_t{0});
            }}},
      {"code range", nullptr, {"code range"}, {.alter = AtExtraInfo(0x18 + 0x04, 0x7FFF0000)}},
      {"names address", nullptr, {"imports"}, {.alter = AtExtraInfo(blocks + 4, 0x7FFFFFF0)}},
      {"names that meet a slot",
       nullptr,
       {"imports"},
       {.alter = AtExtraInfo(blocks + 4,
                             original.Get32(original.Get32(original.at.peHeader + 0x80) + 0x10))}},
  };
  // Each case packs the original afresh, first with its options and then with its change, so no
  // damage carries over.
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    PackedImage packed = PackUpx(original, c.options);
    // An empty std::function throws when called, so the cases without a change must pass over it.
    if (c.change) c.change(packed);
    const UpxReading reading = Unpack(packed.file);
    EXPECT_EQ(reading.outcome, Outcome::kRefused);
    EXPECT_THAT(reading.reason, ::testing::AnyOfArray(c.reasons));
    // A refusal must hand out no partly unpacked image that a caller could mistake for a result.
    EXPECT_TRUE(reading.image.empty());
  }
}

// The packed file's own resource tree: its root, and the first leaf's entry.
struct PackedTree {
  std::size_t root;            // its file offset
  std::uint32_t rva;           // its address
  std::size_t firstLeafEntry;  // the language directory's first entry
};

PackedTree FindTree(const PackedImage& p) {
  // The resources are in the packed file's third section. Its header comes after the PE signature
  // and file header (0x18), the optional header (0xE0) and two section headers of 40 bytes.
  const std::size_t third = p.file.Get32(0x3C) + 0x18 + 0xE0 + 2 * 40;
  const std::size_t root = p.file.Get32(third + 0x14);
  // A resource directory has a 16-byte header and then entries of 8 bytes, so the first entry's
  // offset field is at 16 + 4 = 20. Its top bit marks a subdirectory and is masked off; the rest
  // counts from the root. Two such steps lead from the types through the names to the languages.
  const std::size_t names = root + (p.file.Get32(root + 20) & 0x7FFFFFFF);
  const std::size_t languages = root + (p.file.Get32(names + 20) & 0x7FFFFFFF);
  return {root, p.file.Get32(third + 0x0C), languages + 16};
}

TEST(UpxImageTest, HostileResourceTreesAreRefused) {
  const Image original = Program();
  const std::vector<std::pair<std::string, std::function<void(PackedImage&, const PackedTree&)>>>
      cases = {
          {"a loop back to the root",
           [](PackedImage& p, const PackedTree& t) {
             // The top bit says subdirectory and the remaining offset of 0 is the root, so a
             // reader that just followed entries would go round without end.
             p.file.Put32(t.firstLeafEntry + 4, 0x80000000);
           }},
          {"a wild data address",
           [](PackedImage& p, const PackedTree& t) {
             // An entry without the top bit leads to a data entry, whose first field is the
             // address of the resource's data.
             const std::size_t leaf = t.root + p.file.Get32(t.firstLeafEntry + 4);
             p.file.Put32(leaf, 0x7FFFFF00);
           }},
          {"a kept resource's address in the headers",
           [](PackedImage& p, const PackedTree& t) {
             const std::size_t leaf = t.root + p.file.Get32(t.firstLeafEntry + 4);
             // The address less the section's own address gives the place in the tree's section.
             // The 4 bytes in front of a kept resource hold its original address; 0 would have it
             // written over the image's headers.
             p.file.Put32(t.root + (p.file.Get32(leaf) - t.rva) - 4, 0);
           }},
          {"a leaf above the languages",
           [](PackedImage& p, const PackedTree& t) {
             // Clearing the top bit turns the first type's subdirectory into a leaf, two levels
             // above where leaves belong.
             p.file.Put32(t.root + 20, p.file.Get32(t.root + 20) & 0x7FFFFFFF);
           }},
      };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    PackedImage packed = PackUpx(original);
    // The tree is located before the change, while its entries can still be followed.
    change(packed, FindTree(packed));
    const UpxReading reading = Unpack(packed.file);
    EXPECT_EQ(reading.outcome, Outcome::kRefused);
    EXPECT_EQ(reading.reason, "resources");
  }
}

TEST(UpxImageTest, NothingIsAllocatedBeyondTheBound) {
  // Within every other bound, the image is bounded by the caller.
  const PackedImage packed = PackUpx(Program());
  // The bound applies to the whole image, which also has the headers in front of the unpacked
  // data, so a bound equal to the unpacked size is already too small.
  EXPECT_EQ(Unpack(packed.file, packed.unpackedSize).reason, "unpacked size");
  // This bound is too small for both sizes; the reason shows that the compressed size is checked
  // first.
  EXPECT_EQ(Unpack(packed.file, packed.packedSize - 1).reason, "compressed size");
}

class PackedRunTest : public EngineTest {};

TEST_F(PackedRunTest, APackedProgramRunsAsTheOriginal) {
  const Image original = fixture::BuildVbImage(fixture::RealisticProject());
  const TraceSink plain = Run(original);
  const PackedImage packed = PackUpx(original, {.method = 2, .version = "1.08"});
  const TraceSink run = RunPath(WriteImage(packed.file, "packed.exe"));
  ASSERT_GE(run.log.size(), 2u);
  EXPECT_EQ(run.log[1], "Packed with UPX 1.08 (NRV2B, filter 26): read unpacked in memory.");
  // The expected log is the plain run's with two differences: the file's name in the first line
  // and the packing line put in after it. Comparing whole logs shows that nothing else changed.
  std::vector<std::string> expected = plain.log;
  expected[0] = "Analyzing packed.exe ...";
  expected.insert(expected.begin() + 1, run.log[1]);
  EXPECT_EQ(run.log, expected);
  // The root is the file's own name: the rest of the tree is the same.
  ASSERT_EQ(run.nodes.size(), plain.nodes.size());
  // Starts at 1 because node 0 carries the file's name, t.exe in one run and packed.exe in the
  // other; its properties are compared separately.
  for (std::size_t i = 1; i < run.nodes.size(); ++i) EXPECT_EQ(run.nodes[i], plain.nodes[i]);
  EXPECT_EQ(run.nodes[0].properties, plain.nodes[0].properties);
  EXPECT_TRUE(run.violations.empty());
  ASSERT_TRUE(run.packing);
  EXPECT_EQ(run.packing->method, "NRV2B");
  EXPECT_FALSE(plain.packing);
}

TEST_F(PackedRunTest, DescriptionAndFormsReadTheUnpackedProgram) {
  const Image original = fixture::BuildVbImage(fixture::FormsProject());
  const std::string plainPath = WriteImage(original);
  const std::string packedPath = WriteImage(PackUpx(original, {.method = 14}).file, "packed.exe");
  const ProgramDescription plain = DescribeProgram(plainPath, {}, CodeReading::kLocate);
  EXPECT_EQ(DescribeProgram(packedPath, {}, CodeReading::kLocate), plain);
  // Two empty descriptions would also be equal, so the plain one must have modules for the
  // comparison to mean something.
  EXPECT_FALSE(plain.modules.empty());
  const FormsDescription forms = ReadForms(plainPath);
  const FormsDescription packedForms = ReadForms(packedPath);
  ASSERT_FALSE(forms.forms.empty());
  EXPECT_EQ(packedForms.forms, forms.forms);
  EXPECT_EQ(packedForms.problems, forms.problems);
}

TEST_F(PackedRunTest, ARefusedPackEndsEveryReadingWithItsReason) {
  PackedImage packed = PackUpx(fixture::BuildVbImage(fixture::FormsProject()));
  // The sum of the packed data is left as it was, so the damage is found before any decoding.
  packed.file.bytes[packed.data + 10] ^= 1;
  const std::string path = WriteImage(packed.file);
  const std::string reason =
      "Packed with UPX, but its data do not unpack (adler sum of the packed data).";
  const TraceSink run = RunPath(path);
  EXPECT_THAT(run.log, ElementsAre("Analyzing t.exe ...", "ERROR: " + reason));
  EXPECT_TRUE(run.nodes.empty());
  // The problem lists hold the bare reason; the "ERROR: " in front belongs to the log.
  EXPECT_THAT(DescribeProgram(path).problems, ElementsAre(reason));
  EXPECT_THAT(ReadForms(path).problems, ElementsAre(reason));
}

TEST_F(PackedRunTest, WithoutUnpackingOrUnderLiteralRulesTheFileIsReadAsItIs) {
  const PackedImage packed = PackUpx(fixture::BuildVbImage(fixture::RealisticProject()));
  const std::string path = WriteImage(packed.file);
  // The entry point is read from the packed file's own header, as that is the program analyzed
  // when nothing is unpacked.
  const std::string entry =
      "Application entry point at " + HexText(packed.file.Get32(packed.file.Get32(0x3C) + 0x28));
  // The packed file's entry is the unpacking code, which doesn't begin with the push (byte 68)
  // that a VB program's entry has.
  const std::string refusal = "ERROR: This is not a VB executable (pointer #68 byte sign error)";
  EXPECT_THAT(
      RunPath(path, {.unpack = false}).log,
      ElementsAre("Analyzing t.exe ...", entry,
                  "This file seems packed with UPX: read as it is, not unpacked.", refusal));
  const TraceSink literal = RunPath(path, {.literal = true});
  // Three lines, one fewer than above: under literal rules the remark about the packer is left
  // out.
  EXPECT_EQ(literal.log.size(), 3u);
  EXPECT_EQ(literal.log.at(1), entry);
  EXPECT_FALSE(literal.packing);
  EXPECT_THAT(DescribeProgram(path, {.unpack = false}).problems,
              ElementsAre("This is not a VB executable (pointer #68 byte sign error)"));
}

TEST_F(PackedRunTest, OtherPackersAreNamedBeforeTheRefusal) {
  const Image plain = fixture::BuildNonVbPe();
  // The first section header follows the optional header, whose size is read from its low byte;
  // that is enough while the size stays below 256. The header begins with the 8-byte section name,
  // which the cases overwrite.
  const std::size_t section = plain.Get32(0x3C) + 0x18 + plain.bytes[plain.Get32(0x3C) + 0x14];
  const std::size_t entry = plain.Get32(plain.Get32(0x3C) + 0x28);
  struct Case {
    std::string name;
    std::function<void(Image&)> change;
    std::string packer;  // empty: no line
  };
  // The string views are given their lengths because the texts contain zeros, at which a plain
  // literal would end. The last case has a known name as its beginning, so names must be compared
  // whole.
  const std::vector<Case> cases = {
      {"section name", [&](Image& i) { i.PutBytes(section, std::string_view(".aspack\0", 8)); },
       "ASPack"},
      {"another packer's name",
       [&](Image& i) { i.PutBytes(section, std::string_view(".nsp1\0\0\0", 8)); }, "NsPack"},
      {"entry code",
       [&](Image& i) {
         i.PutBytes(entry,
                    std::string_view("\xB8\x00\x10\x40\x00\x50\x64\xFF\x35\x00\x00\x00\x00", 13));
       },
       "PECompact"},
      {"nothing known", [](Image&) {}, ""},
      {"a name that only begins like one",
       [&](Image& i) { i.PutBytes(section, std::string_view("UPX0X\0\0\0", 8)); }, ""},
  };
  const std::vector<std::string> before = Run(plain).log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the changes don't add up.
    Image image = plain;
    c.change(image);
    std::vector<std::string> expected = before;
    if (!c.packer.empty())
      expected.insert(expected.end() - 1,
                      "This file seems packed with " + c.packer + ": read as it is, not unpacked.");
    // When a packer is recognized, its line goes before the last one, which is the refusal; the
    // rest of the log stays as it was for the unchanged file.
    EXPECT_EQ(Run(image).log, expected);
    EXPECT_EQ(Run(image, {.literal = true}).log, before);
  }
}

}  // namespace
}  // namespace kovrel::test

namespace kovrel::test {
namespace {

// The real packed programs beside the repository, when they are there: each
// unpacks, its entry pushes the runtime header and calls the runtime's
// ordinal 100 through the rebuilt imports, and the run completes.
TEST(UpxRealSampleTest, PackedProgramsUnpackAndRun) {
  namespace fs = std::filesystem;
  const char* samples = std::getenv("KOVREL_REAL_SAMPLES");
  const fs::path root = samples != nullptr ? fs::path(samples)
                                           : fs::path(KOVREL_SOURCE_DIR) / "../shared/real-samples";
  const struct {
    const char* file;
    const char* version;
    const char* method;
  } cases[] = {{"spell-editor-upx/SpellEditorXP.exe", "1.08", "NRV2B"},
               {"chat-client-upx/Chat.exe", "1.93", "NRV2E"}};
  // Set by either sample, so the test is skipped when both are absent and otherwise checks what is
  // there.
  bool any = false;
  for (const auto& c : cases) {
    const fs::path path = root / c.file;
    if (!fs::exists(path)) continue;
    any = true;
    SCOPED_TRACE(c.file);
    InputFile file(path.string());
    const UpxReading reading = ReadUpxImage(file);
    ASSERT_EQ(reading.outcome, Outcome::kUnpacked) << reading.reason;
    EXPECT_EQ(reading.facts.version, c.version);
    EXPECT_EQ(reading.facts.method, c.method);
    EXPECT_EQ(reading.facts.filter, 0x26);
    const std::vector<std::uint8_t>& image = reading.image;
    // Reads four bytes lowest first. at() throws on an offset outside the image, which fails the
    // test instead of reading stray memory. The top byte is made unsigned before its shift, as 24
    // places could push it into an int's sign bit.
    const auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(image.at(at) | image.at(at + 1) << 8 |
                                        image.at(at + 2) << 16) |
             static_cast<std::uint32_t>(image.at(at + 3)) << 24;
    };
    const std::size_t pe = u32(0x3C);
    const std::uint32_t base = u32(pe + 0x34), entry = u32(pe + 0x28);
    // push header; call the runtime's jump.
    ASSERT_EQ(image.at(entry), 0x68);
    // The push holds an absolute address, so the image base is taken off to get an offset into the
    // image.
    EXPECT_EQ(u32(u32(entry + 1) - base), 0x21354256u);  // "VB5!"
    ASSERT_EQ(image.at(entry + 5), 0xE8);
    // A call's distance counts from the next instruction: the call is at entry + 5 and takes 5
    // bytes, hence entry + 10. The sum is made in 32 bits and wraps, so distances back work too:
    // with entry 0x1200 and 0xFFFFFFF0, which is -16, the target is 0x11FA.
    const std::size_t thunk = entry + 10 + u32(entry + 6);
    // FF 25 is a jump through a memory slot; the slot's absolute address follows it.
    ASSERT_EQ(image.at(thunk), 0xFF);
    ASSERT_EQ(image.at(thunk + 1), 0x25);
    const std::uint32_t slot = u32(thunk + 2) - base;
    // The top bit marks an import by ordinal, and the low bits hold the ordinal, 100. The slot
    // must hold this value as it does in a file, before a loader puts an address there.
    EXPECT_EQ(u32(slot), 0x80000000u | 100);
    // The descriptor whose IAT holds the slot names the runtime.
    std::string dll;
    for (std::size_t d = u32(pe + 0x80); u32(d + 0x0C) != 0; d += 20) {
      const std::uint32_t iat = u32(d + 0x10);
      std::size_t end = iat;
      while (u32(end) != 0) end += 4;
      // The end is the offset of the zero that closes the table, so the range leaves it out and a
      // slot belongs to one table.
      if (slot >= iat && slot < end)
        dll = reinterpret_cast<const char*>(image.data() + u32(d + 0x0C));
    }
    EXPECT_EQ(dll, "MSVBVM60.DLL");

    TraceSink run;
    AnalyzeFile(path.string(), run);
    ASSERT_GE(run.log.size(), 3u);
    EXPECT_EQ(run.log[1], std::string("Packed with UPX ") + c.version + " (" + c.method +
                              ", filter 26): read unpacked in memory.");
    // An analysis that gave up ends its log with an error line, so checking the last line shows
    // that the run got through.
    EXPECT_FALSE(run.log.back().starts_with("ERROR: ")) << run.log.back();
    ASSERT_FALSE(run.nodes.empty());
    EXPECT_TRUE(run.root().expanded);
  }
  if (!any) GTEST_SKIP() << "no real samples here";
}

}  // namespace
}  // namespace kovrel::test
