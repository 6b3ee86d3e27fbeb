// The decoder seam: its short path for common opcodes gives what the
// library gives, for every ModRM and SIB byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "X86.h"

namespace kovrel::test {
namespace {

using x86::Decoder;
using x86::Flow;
using x86::Instruction;

// Opcodes (one or two bytes) the short path decodes, by rows, with a few
// neighbours it leaves to the library.
std::vector<std::string> ShortHeads() {
  std::vector<std::string> heads;
  const auto add = [&](int first, int last, std::string_view before = {}) {
    for (int op = first; op <= last; ++op) {
      std::string head(before);
      head += static_cast<char>(op);
      heads.push_back(head);
    }
  };
  for (int row = 0; row < 0x40; row += 8) add(row, row + 7);  // add ... cmp and the rest
  add(0x40, 0x5F);
  add(0x60, 0x63);
  add(0x6C, 0x6F);
  add(0x68, 0x6B);
  add(0x70, 0x7F);
  add(0x80, 0x8D);
  add(0x90, 0x9F);
  add(0xA0, 0xAF);
  add(0xB0, 0xBF);
  add(0xC0, 0xC3);
  add(0xC6, 0xC9);
  add(0xCC, 0xCC);
  add(0xD0, 0xD7);
  add(0xD8, 0xDF);
  add(0xE4, 0xEF);
  add(0xF4, 0xFD);
  add(0xFE, 0xFF);
  add(0x40, 0x4F, "\x0F");
  add(0x80, 0x9F, "\x0F");
  add(0xAF, 0xAF, "\x0F");
  add(0xB6, 0xBF, "\x0F");
  return heads;
}

// Decode and Writes against the library alone, for every opcode of the
// short path after the given prefixes, then any ModRM byte and, where
// one follows, any SIB byte, whole and cut short.
void ExpectTheShortPathAgrees(std::string_view prefixes) {
  const Decoder decoder;
  std::size_t compared = 0;
  for (const std::string& head : ShortHeads()) {
    const std::size_t at = prefixes.size() + head.size();
    for (int modrm = 0; modrm < 256; ++modrm) {
      for (int sib = 0; sib < 256; sib += (modrm & 7) == 4 && (modrm >> 6) != 3 ? 1 : 256) {
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(0x7F);  // displacements and immediates that are no opcode
        std::copy(prefixes.begin(), prefixes.end(), bytes.begin());
        std::copy(head.begin(), head.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(prefixes.size()));
        bytes[at] = static_cast<std::uint8_t>(modrm);
        bytes[at + 1] = static_cast<std::uint8_t>(sib);
        const auto differs = [&](std::size_t size) {
          return testing::Message()
                 << "bytes " << testing::PrintToString(bytes) << " size " << size;
        };
        for (const std::size_t size : {bytes.size(), at + 2}) {
          Instruction fast, slow;
          const bool a = decoder.Decode(bytes.data(), size, 0x401000, fast);
          const bool b = decoder.DecodeByLibrary(bytes.data(), size, 0x401000, slow);
          const std::uint8_t writes = decoder.Writes(bytes.data(), size);
          if (a != b || writes != decoder.WritesByLibrary(bytes.data(), size) ||
              (a && (fast.length != slow.length || fast.flow != slow.flow ||
                     (fast.writes != x86::kWritesUnknown && fast.writes != writes)))) {
            ADD_FAILURE() << differs(size) << ": decodes " << a << " " << b << ", length "
                          << int(fast.length) << " " << int(slow.length) << ", flow "
                          << int(fast.flow) << " " << int(slow.flow) << ", writes " << int(writes)
                          << " " << int(decoder.WritesByLibrary(bytes.data(), size))
                          << ", decoded writes " << int(fast.writes);
            return;
          }
          if (!a) continue;
          if (fast.flow == Flow::kJump || fast.flow == Flow::kBranch || fast.flow == Flow::kCall) {
            ASSERT_EQ(fast.target, slow.target) << differs(size);
          }
          // One byte short of the instruction, neither takes it.
          const std::size_t cut = fast.length - 1u;
          ASSERT_EQ(decoder.Decode(bytes.data(), cut, 0x401000, fast),
                    decoder.DecodeByLibrary(bytes.data(), cut, 0x401000, slow))
              << differs(cut);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 1000000u);
}

TEST(X86Test, TheShortPathAgreesWithTheLibrary) {
  ExpectTheShortPathAgrees("");
}

TEST(X86Test, TheShortPathAgreesWithTheLibraryAfterASegmentOverride) {
  ExpectTheShortPathAgrees("\x64");
}

TEST(X86Test, TheShortPathAgreesWithTheLibraryAfterAnOperandSizePrefix) {
  ExpectTheShortPathAgrees("\x66");
}

TEST(X86Test, TheShortPathAgreesWithTheLibraryAfterBothPrefixes) {
  ExpectTheShortPathAgrees("\x66\x2E");
  ExpectTheShortPathAgrees("\x3E\x66");
}

TEST(X86Test, WritesAndFormats) {
  const Decoder decoder;
  using namespace std::literals;
  struct Case {
    std::string_view bytes;
    std::uint8_t writes;
    std::string text;
    bool byLibrary = false;  // Decode leaves the registers to Writes
  };
  const Case cases[] = {
      {"\x8B\x35\x00\x10\x40\x00"sv, x86::kEsi, "mov esi, [0x00401000]"},
      {"\x33\xF6", x86::kEsi, "xor esi, esi"},
      {"\xB3\x01", x86::kEbx, "mov bl, 0x01"},
      {"\x99", x86::kEdx, "cdq"},
      {"\xF7\xE1", x86::kEax | x86::kEdx, "mul ecx"},
      {"\x85\xC0", 0, "test eax, eax"},
      {"\x56", x86::kEsp, "push esi"},
      {"\xFF\xD6", x86::kEsp, "call esi"},
      {"\x64\xA1\x00\x00\x00\x00"sv, x86::kEax, "mov eax, fs:[0x00000000]"},
      {"\x64\x89\x25\x00\x00\x00\x00"sv, 0, "mov fs:[0x00000000], esp"},
      {"\x66\x8B\xCE", x86::kEcx, "mov cx, si"},
      {"\x86\xE3", x86::kEbx | x86::kEax, "xchg bl, ah"},
      {"\xDF\xE0", x86::kEax, "fnstsw ax"},
      {"\xC9", x86::kEsp | x86::kEbp, "leave"},
      // Left to the library.
      {"\xF3\xA5", x86::kEcx | x86::kEsi | x86::kEdi, "rep movsd", true},
      {"\x0F\xA2", x86::kEax | x86::kEcx | x86::kEdx | x86::kEbx, "cpuid", true},
  };
  for (const Case& k : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(k.bytes.data());
    EXPECT_EQ(decoder.Writes(p, k.bytes.size()), k.writes) << k.text;
    Instruction insn;
    ASSERT_TRUE(decoder.Decode(p, k.bytes.size(), 0x401000, insn)) << k.text;
    EXPECT_EQ(insn.writes, k.byLibrary ? x86::kWritesUnknown : k.writes) << k.text;
    std::string text;
    ASSERT_TRUE(decoder.Format(p, k.bytes.size(), 0x401000, text));
    EXPECT_EQ(text, k.text);
  }
  EXPECT_EQ(decoder.Writes(reinterpret_cast<const std::uint8_t*>("\xFF\xFF"), 2), 0xFF);
}

}  // namespace
}  // namespace kovrel::test
