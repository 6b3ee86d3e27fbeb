// The one place the engine decodes and formats x86 instructions: 32-bit
// code, one instruction at a time, into a small value of our own. The
// decoder library behind it is seen nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kovrel::x86 {

/// What an instruction does to the path through the code.
enum class Flow : std::uint8_t {
  kNext,          // falls through to the next instruction
  kReturn,        // ret: the path ends
  kJump,          // jmp to a known target: the path goes on there only
  kBranch,        // jcc, loop, jecxz: to a known target or on
  kCall,          // call to a known target, then on
  kJumpIndirect,  // jmp through a register or memory
  kCallIndirect,  // call through a register or memory, then on
  kStop,          // int3, hlt, ud2, a far transfer: the path ends
};

struct Instruction {
  std::uint8_t length = 0;
  Flow flow = Flow::kNext;
  /// The registers it writes, as Writes gives them, where decoding found
  /// them on the way; kWritesUnknown where only Writes tells.
  std::uint8_t writes = 0;
  /// The target of a relative jump, branch or call.
  std::uint32_t target = 0;
};

/// Bits of the eight 32-bit registers, eax 1 … edi 0x80, in encoding order.
inline constexpr std::uint8_t kEax = 0x01, kEcx = 0x02, kEdx = 0x04, kEbx = 0x08, kEsp = 0x10,
                              kEbp = 0x20, kEsi = 0x40, kEdi = 0x80;

/// Instruction::writes when decoding did not find them.
inline constexpr std::uint8_t kWritesUnknown = 0xFE;

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  /// Decodes the instruction at address from the size bytes at p (at most
  /// 15 are looked at). False when they form none.
  bool Decode(const std::uint8_t* p, std::size_t size, std::uint32_t address,
              Instruction& out) const;
  /// Decode by the library alone, without the short path for the common
  /// opcodes: the same answer, for checking that path.
  bool DecodeByLibrary(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                       Instruction& out) const;
  /// The registers the instruction at p writes, implicitly written ones and
  /// any part of one (al, ax) included; 0xFF when it cannot be decoded.
  std::uint8_t Writes(const std::uint8_t* p, std::size_t size) const;
  /// Writes by the library alone, for checking the short path.
  std::uint8_t WritesByLibrary(const std::uint8_t* p, std::size_t size) const;
  /// Intel syntax of the instruction at address, as the library formats it,
  /// into text; false when it cannot be decoded.
  bool Format(const std::uint8_t* p, std::size_t size, std::uint32_t address,
              std::string& text) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kovrel::x86
