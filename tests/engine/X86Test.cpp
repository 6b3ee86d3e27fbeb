// The decoder seam: its short path for common opcodes gives what the
// library gives, for every ModRM and SIB byte.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "X86.h"

namespace kovrel::test {
namespace {

using x86::Decoder;
using x86::Flow;
using x86::Instruction;

TEST(X86Test, TheShortPathAgreesWithTheLibrary) {
  const Decoder decoder;
  // Opcodes (one or two bytes) the short path decodes, then any ModRM and
  // SIB byte and displacement bytes.
  const std::vector<std::string> heads = {
      "\x50",     "\x5F",     "\xB8",     "\xBF",
      "\x68",     "\x6A",     "\x90",     "\xC3",
      "\xC2",     "\xCC",     "\xE8",     "\xE9",
      "\xEB",     "\x70",     "\x7F",     std::string(1, '\x00'),
      "\x01",     "\x02",     "\x03",     "\x08",
      "\x0B",     "\x13",     "\x1B",     "\x23",
      "\x2B",     "\x31",     "\x33",     "\x39",
      "\x3B",     "\x84",     "\x85",     "\x88",
      "\x89",     "\x8A",     "\x8B",     "\x8D",
      "\x80",     "\x81",     "\x83",     "\xC6",
      "\xC7",     "\xFF",     "\x0F\x80", "\x0F\x8F",
      "\x0F\xB6", "\x0F\xB7", "\x0F\xBE", "\x0F\xBF"};
  std::size_t compared = 0;
  for (const std::string& head : heads) {
    for (int modrm = 0; modrm < 256; ++modrm) {
      for (int sib = 0; sib < 256; sib += (modrm & 7) == 4 && (modrm >> 6) != 3 ? 1 : 256) {
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(0x7F);  // displacements and immediates that are no opcode
        for (std::size_t i = 0; i < head.size(); ++i) bytes[i] = static_cast<std::uint8_t>(head[i]);
        bytes[head.size()] = static_cast<std::uint8_t>(modrm);
        bytes[head.size() + 1] = static_cast<std::uint8_t>(sib);
        for (const std::size_t size : {std::size_t{16}, std::size_t{3}}) {
          Instruction fast, slow;
          const bool a = decoder.Decode(bytes.data(), size, 0x401000, fast);
          const bool b = decoder.DecodeByLibrary(bytes.data(), size, 0x401000, slow);
          SCOPED_TRACE(testing::Message()
                       << "opcode " << std::hex << int(bytes[0]) << " " << int(bytes[1])
                       << " modrm " << modrm << " sib " << sib << " size " << size);
          ASSERT_EQ(a, b);
          if (!a) continue;
          ASSERT_EQ(fast.length, slow.length);
          ASSERT_EQ(fast.flow, slow.flow);
          if (fast.flow == Flow::kJump || fast.flow == Flow::kBranch || fast.flow == Flow::kCall) {
            ASSERT_EQ(fast.target, slow.target);
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 100000u);
}

TEST(X86Test, WritesAndFormatsThroughTheLibrary) {
  const Decoder decoder;
  using namespace std::literals;
  struct Case {
    std::string_view bytes;
    std::uint8_t writes;
    std::string text;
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
  };
  for (const Case& k : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(k.bytes.data());
    EXPECT_EQ(decoder.Writes(p, k.bytes.size()), k.writes) << k.text;
    std::string text;
    ASSERT_TRUE(decoder.Format(p, k.bytes.size(), 0x401000, text));
    EXPECT_EQ(text, k.text);
  }
  EXPECT_EQ(decoder.Writes(reinterpret_cast<const std::uint8_t*>("\xFF\xFF"), 2), 0xFF);
}

}  // namespace
}  // namespace kovrel::test
