#include "X86.h"

#include <Zydis/Zydis.h>

#if defined(KOVREL_ZYDIS_SONAME)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kovrel::x86 {

namespace {

// The library's functions. Where it has a soname they are looked up when
// first called rather than linked: the short path decodes nearly everything,
// and loading the library at start costs every run about 50 microseconds.
struct Library {
  decltype(&ZydisDecoderInit) decoderInit;
  decltype(&ZydisDecoderEnableMode) decoderEnableMode;
  decltype(&ZydisDecoderDecodeInstruction) decodeInstruction;
  decltype(&ZydisDecoderDecodeFull) decodeFull;
  decltype(&ZydisFormatterInit) formatterInit;
  decltype(&ZydisFormatterFormatInstruction) formatInstruction;
  decltype(&ZydisRegisterGetLargestEnclosing) largestEnclosing;
};

#if defined(KOVREL_ZYDIS_SONAME)
template <typename Function>
void Find(void* handle, const char* name, Function& function) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr)
    throw std::runtime_error(std::string("the x86 decoder library lacks ") + name);
  function = reinterpret_cast<Function>(symbol);
}

const Library& Zydis() {
  static const Library library = [] {
    void* handle = dlopen(KOVREL_ZYDIS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      throw std::runtime_error(std::string("cannot load the x86 decoder library: ") + dlerror());
    Library l{};
    Find(handle, "ZydisDecoderInit", l.decoderInit);
    Find(handle, "ZydisDecoderEnableMode", l.decoderEnableMode);
    Find(handle, "ZydisDecoderDecodeInstruction", l.decodeInstruction);
    Find(handle, "ZydisDecoderDecodeFull", l.decodeFull);
    Find(handle, "ZydisFormatterInit", l.formatterInit);
    Find(handle, "ZydisFormatterFormatInstruction", l.formatInstruction);
    Find(handle, "ZydisRegisterGetLargestEnclosing", l.largestEnclosing);
    return l;
  }();
  return library;
}
#else
// Linked where there is no soname to open the library by.
const Library& Zydis() {
  static const Library library{&ZydisDecoderInit,
                               &ZydisDecoderEnableMode,
                               &ZydisDecoderDecodeInstruction,
                               &ZydisDecoderDecodeFull,
                               &ZydisFormatterInit,
                               &ZydisFormatterFormatInstruction,
                               &ZydisRegisterGetLargestEnclosing};
  return library;
}
#endif

}  // namespace

struct Decoder::State {
  std::once_flag once;
  ZydisDecoder decoder;
  // Length, mnemonic and raw fields only, for walking: about twice as fast.
  ZydisDecoder minimal;
  ZydisFormatter formatter;

  // The library, with this decoder's settings made on first use.
  const Library& Ready() {
    const Library& zydis = Zydis();
    std::call_once(once, [&] {
      zydis.decoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
      zydis.decoderInit(&minimal, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
      zydis.decoderEnableMode(&minimal, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
      zydis.formatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    });
    return zydis;
  }
};

namespace {

constexpr std::size_t kLongest = ZYDIS_MAX_INSTRUCTION_LENGTH;

std::uint8_t RegisterBit(const Library& zydis, ZydisRegister reg) {
  switch (zydis.largestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg)) {
    case ZYDIS_REGISTER_EAX: return kEax;
    case ZYDIS_REGISTER_ECX: return kEcx;
    case ZYDIS_REGISTER_EDX: return kEdx;
    case ZYDIS_REGISTER_EBX: return kEbx;
    case ZYDIS_REGISTER_ESP: return kEsp;
    case ZYDIS_REGISTER_EBP: return kEbp;
    case ZYDIS_REGISTER_ESI: return kEsi;
    case ZYDIS_REGISTER_EDI: return kEdi;
    default: return 0;
  }
}

}  // namespace

Decoder::Decoder() : state_(std::make_unique<State>()) {}

Decoder::~Decoder() = default;

namespace {

// Bytes of a ModRM operand by its ModRM byte in 32-bit addressing: the
// byte, a SIB byte, a displacement; under mod 0 a SIB whose base is 5 has 4
// more.
constexpr std::array<std::uint8_t, 256> MakeModRmBytes() {
  std::array<std::uint8_t, 256> bytes{};
  for (std::size_t m = 0; m < 256; ++m) {
    const std::size_t mod = m >> 6, rm = m & 7;
    std::size_t n = 1;
    if (mod != 3 && rm == 4) n += 1;
    if (mod == 0 && rm == 5) n += 4;
    if (mod == 1) n += 1;
    if (mod == 2) n += 4;
    bytes[m] = static_cast<std::uint8_t>(n);
  }
  return bytes;
}

constexpr std::array<std::uint8_t, 256> kModRmBytes = MakeModRmBytes();

std::uint32_t Rel32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The bit of register number r (encoding order) of an operand; byte
// registers 4-7 are ah, ch, dh and bh, parts of eax ... ebx.
constexpr std::uint8_t Bit(unsigned r, bool byte) {
  return static_cast<std::uint8_t>(1u << (byte ? r & 3 : r));
}

// How the short path takes an opcode.
enum class Kind : std::uint8_t {
  kNone,      // left to the library
  kPlain,     // the opcode, then an immediate
  kModRm,     // the opcode, a ModRM operand, then an immediate
  kRelative,  // the opcode, then a displacement to the target
  kGroup,     // the ModRM byte's reg field picks the form: kGroupForms
  kTwoByte,   // 0F: the next byte is the opcode: kTwoByteForms
  kX87,       // D8-DF: the ModRM byte picks the form
  kSegment,   // a segment override prefix
  kWord,      // the operand-size prefix
};

// The registers of its operands an instruction writes.
enum Dest : std::uint8_t { kToNone = 0, kToReg = 1, kToRm = 2, kToOpcodeReg = 4 };

constexpr std::uint8_t kOperandSized = 0xFF;  // an immediate of 4 bytes, 2 after 66

struct Form {
  Kind kind = Kind::kNone;
  std::uint8_t immediate = 0;  // bytes, or kOperandSized
  std::uint8_t dest = kToNone;
  std::uint8_t implicit = 0;  // registers written besides the operands
  bool byte = false;          // its register operands are byte registers
  bool noWord = false;        // after 66 the library decodes it
  bool memoryOnly = false;    // a register operand is no instruction
  Flow flow = Flow::kNext;
  std::uint8_t group = 0;  // of kGroup: its row in kGroupForms
  // Derived by Finished: the opcode's bytes, and with the immediate's at a
  // 32-bit operand size.
  std::uint8_t head = 1;
  std::uint8_t fixed = 1;
};

// The form with its derived fields filled, the register its opcode names
// among the implicit ones.
constexpr Form Finished(Form f, std::size_t op, std::uint8_t head) {
  f.head = head;
  f.fixed = static_cast<std::uint8_t>(head + (f.immediate == kOperandSized ? 4 : f.immediate));
  if (f.dest & kToOpcodeReg) {
    f.implicit |= Bit(op & 7, f.byte);
    f.dest = kToNone;
  }
  return f;
}

using Group = std::array<Form, 8>;

// The opcodes whose ModRM reg field picks the instruction, by reg.
constexpr std::array<Group, 9> MakeGroupForms() {
  std::array<Group, 9> groups{};
  const Form none{};
  // 80, 81, 83: add, or, adc, sbb, and, sub, xor, cmp with an immediate.
  for (std::size_t g = 0; g < 3; ++g)
    for (std::size_t reg = 0; reg < 8; ++reg)
      groups[g][reg] = {.kind = Kind::kModRm,
                        .immediate = g == 1 ? kOperandSized : std::uint8_t{1},
                        .dest = reg == 7 ? kToNone : kToRm,
                        .byte = g == 0};
  // C6, C7: mov r/m, immediate.
  groups[3].fill(none);
  groups[3][0] = {.kind = Kind::kModRm, .immediate = 1, .dest = kToRm, .byte = true};
  groups[4].fill(none);
  groups[4][0] = {.kind = Kind::kModRm, .immediate = kOperandSized, .dest = kToRm};
  // F6, F7: test, -, not, neg, mul, imul, div, idiv.
  for (std::size_t g = 5; g < 7; ++g) {
    const bool byte = g == 5;
    groups[g][0] = {.kind = Kind::kModRm, .immediate = byte ? std::uint8_t{1} : kOperandSized};
    groups[g][1] = none;
    groups[g][2] = groups[g][3] = {.kind = Kind::kModRm, .dest = kToRm, .byte = byte};
    for (std::size_t reg = 4; reg < 8; ++reg)
      groups[g][reg] = {.kind = Kind::kModRm, .implicit = byte ? kEax : std::uint8_t{kEax | kEdx}};
  }
  // FE: inc, dec r/m8.
  groups[7].fill(none);
  groups[7][0] = groups[7][1] = {.kind = Kind::kModRm, .dest = kToRm, .byte = true};
  // FF: inc, dec, call, -, jmp, -, push, -.
  groups[8].fill(none);
  groups[8][0] = groups[8][1] = {.kind = Kind::kModRm, .dest = kToRm};
  groups[8][2] = {
      .kind = Kind::kModRm, .implicit = kEsp, .noWord = true, .flow = Flow::kCallIndirect};
  groups[8][4] = {.kind = Kind::kModRm, .noWord = true, .flow = Flow::kJumpIndirect};
  groups[8][6] = {.kind = Kind::kModRm, .implicit = kEsp};
  for (Group& g : groups)
    for (Form& form : g) form = Finished(form, 0, 1);
  return groups;
}

constexpr std::array<Group, 9> kGroupForms = MakeGroupForms();

// The one-byte opcodes VB's compiler writes most.
constexpr std::array<Form, 256> MakeForms() {
  std::array<Form, 256> f{};
  const auto set = [&f](int first, int last, const Form& form) {
    for (int op = first; op <= last; ++op) f[static_cast<std::size_t>(op)] = form;
  };
  for (std::size_t row = 0; row < 0x40; row += 8) {  // add, or, adc, sbb, and, sub, xor, cmp
    const bool compare = row == 0x38;
    const std::uint8_t toRm = compare ? kToNone : kToRm, toReg = compare ? kToNone : kToReg;
    const std::uint8_t eax = compare ? 0 : kEax;
    f[row + 0] = {.kind = Kind::kModRm, .dest = toRm, .byte = true};
    f[row + 1] = {.kind = Kind::kModRm, .dest = toRm};
    f[row + 2] = {.kind = Kind::kModRm, .dest = toReg, .byte = true};
    f[row + 3] = {.kind = Kind::kModRm, .dest = toReg};
    f[row + 4] = {.kind = Kind::kPlain, .immediate = 1, .implicit = eax};
    f[row + 5] = {.kind = Kind::kPlain, .immediate = kOperandSized, .implicit = eax};
  }
  for (const int op : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65}) set(op, op, {.kind = Kind::kSegment});
  f[0x66].kind = Kind::kWord;
  f[0x0F].kind = Kind::kTwoByte;
  set(0x40, 0x4F, {.kind = Kind::kPlain, .dest = kToOpcodeReg});  // inc, dec
  set(0x50, 0x57, {.kind = Kind::kPlain, .implicit = kEsp});
  set(0x58, 0x5F, {.kind = Kind::kPlain, .dest = kToOpcodeReg, .implicit = kEsp});
  f[0x68] = {.kind = Kind::kPlain, .immediate = kOperandSized, .implicit = kEsp};
  f[0x69] = {.kind = Kind::kModRm, .immediate = kOperandSized, .dest = kToReg};
  f[0x6A] = {.kind = Kind::kPlain, .immediate = 1, .implicit = kEsp};
  f[0x6B] = {.kind = Kind::kModRm, .immediate = 1, .dest = kToReg};
  set(0x70, 0x7F, {.kind = Kind::kRelative, .immediate = 1, .noWord = true, .flow = Flow::kBranch});
  std::uint8_t group = 0;
  for (const int op : {0x80, 0x81, 0x83, 0xC6, 0xC7, 0xF6, 0xF7, 0xFE, 0xFF})
    set(op, op, {.kind = Kind::kGroup, .group = group++});
  f[0x84] = {.kind = Kind::kModRm, .byte = true};
  f[0x85] = {.kind = Kind::kModRm};
  f[0x86] = {.kind = Kind::kModRm, .dest = kToReg | kToRm, .byte = true};
  f[0x87] = {.kind = Kind::kModRm, .dest = kToReg | kToRm};
  f[0x88] = {.kind = Kind::kModRm, .dest = kToRm, .byte = true};
  f[0x89] = {.kind = Kind::kModRm, .dest = kToRm};
  f[0x8A] = {.kind = Kind::kModRm, .dest = kToReg, .byte = true};
  f[0x8B] = {.kind = Kind::kModRm, .dest = kToReg};
  f[0x8D] = {.kind = Kind::kModRm, .dest = kToReg, .memoryOnly = true};  // lea
  f[0x90] = {.kind = Kind::kPlain};
  set(0x91, 0x97, {.kind = Kind::kPlain, .dest = kToOpcodeReg, .implicit = kEax});  // xchg
  f[0x98] = {.kind = Kind::kPlain, .implicit = kEax};                               // cwde
  f[0x99] = {.kind = Kind::kPlain, .implicit = kEdx};                               // cdq
  f[0x9B] = {.kind = Kind::kPlain};                                                 // fwait
  set(0xA0, 0xA1, {.kind = Kind::kPlain, .immediate = 4, .implicit = kEax});
  set(0xA2, 0xA3, {.kind = Kind::kPlain, .immediate = 4});
  f[0xA8] = {.kind = Kind::kPlain, .immediate = 1};
  f[0xA9] = {.kind = Kind::kPlain, .immediate = kOperandSized};
  set(0xB0, 0xB7, {.kind = Kind::kPlain, .immediate = 1, .dest = kToOpcodeReg, .byte = true});
  set(0xB8, 0xBF, {.kind = Kind::kPlain, .immediate = kOperandSized, .dest = kToOpcodeReg});
  // Shifts and rotations.
  f[0xC0] = {.kind = Kind::kModRm, .immediate = 1, .dest = kToRm, .byte = true};
  f[0xC1] = {.kind = Kind::kModRm, .immediate = 1, .dest = kToRm};
  f[0xD0] = f[0xD2] = {.kind = Kind::kModRm, .dest = kToRm, .byte = true};
  f[0xD1] = f[0xD3] = {.kind = Kind::kModRm, .dest = kToRm};
  f[0xC2] = {.kind = Kind::kPlain,
             .immediate = 2,
             .implicit = kEsp,
             .noWord = true,
             .flow = Flow::kReturn};
  f[0xC3] = {.kind = Kind::kPlain, .implicit = kEsp, .noWord = true, .flow = Flow::kReturn};
  f[0xC9] = {.kind = Kind::kPlain, .implicit = kEsp | kEbp, .noWord = true};  // leave
  f[0xCC] = {.kind = Kind::kPlain, .flow = Flow::kStop};
  set(0xD8, 0xDF, {.kind = Kind::kX87});
  f[0xE8] = {.kind = Kind::kRelative,
             .immediate = 4,
             .implicit = kEsp,
             .noWord = true,
             .flow = Flow::kCall};
  f[0xE9] = {.kind = Kind::kRelative, .immediate = 4, .noWord = true, .flow = Flow::kJump};
  f[0xEB] = {.kind = Kind::kRelative, .immediate = 1, .noWord = true, .flow = Flow::kJump};
  // Rarer ones, which walks over data meet most.
  for (const int op : {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x60, 0x9C, 0x9D})
    set(op, op, {.kind = Kind::kPlain, .implicit = kEsp});  // push, pop: segment, all, flags
  f[0x61] = {.kind = Kind::kPlain, .implicit = 0xFF};       // popad
  // daa, das, aaa, aas, lahf, salc, xlat
  for (const int op : {0x27, 0x2F, 0x37, 0x3F, 0x9F, 0xD6, 0xD7})
    set(op, op, {.kind = Kind::kPlain, .implicit = kEax});
  f[0x62] = {.kind = Kind::kModRm, .memoryOnly = true};  // bound
  f[0x63] = {.kind = Kind::kModRm, .dest = kToRm};       // arpl
  f[0x9E] = {.kind = Kind::kPlain};                      // sahf
  // String instructions: the library names esi and edi as written by
  // movs, stos and lods only.
  set(0x6C, 0x6F, {.kind = Kind::kPlain});  // ins, outs
  set(0xA4, 0xA5, {.kind = Kind::kPlain, .implicit = kEsi | kEdi});
  set(0xA6, 0xA7, {.kind = Kind::kPlain});  // cmps
  set(0xAA, 0xAB, {.kind = Kind::kPlain, .implicit = kEdi});
  set(0xAC, 0xAD, {.kind = Kind::kPlain, .implicit = kEsi | kEax});
  set(0xAE, 0xAF, {.kind = Kind::kPlain});                                    // scas
  f[0xC8] = {.kind = Kind::kPlain, .immediate = 3, .implicit = kEsp | kEbp};  // enter
  set(0xD4, 0xD5, {.kind = Kind::kPlain, .immediate = 1, .implicit = kEax});  // aam, aad
  set(0xE4, 0xE5, {.kind = Kind::kPlain, .immediate = 1, .implicit = kEax});  // in
  set(0xE6, 0xE7, {.kind = Kind::kPlain, .immediate = 1});                    // out
  set(0xEC, 0xED, {.kind = Kind::kPlain, .implicit = kEax});
  set(0xEE, 0xEF, {.kind = Kind::kPlain});
  f[0xF4] = {.kind = Kind::kPlain, .flow = Flow::kStop};  // hlt
  f[0xF5] = {.kind = Kind::kPlain};                       // cmc
  set(0xF8, 0xFD, {.kind = Kind::kPlain});                // clc stc cli sti cld std
  for (std::size_t op = 0; op < 256; ++op) f[op] = Finished(f[op], op, 1);
  return f;
}

constexpr std::array<Form, 256> kForms = MakeForms();

// The two-byte opcodes 0F xx the short path takes.
constexpr std::array<Form, 256> MakeTwoByteForms() {
  std::array<Form, 256> f{};
  for (std::size_t op = 0x40; op <= 0x4F; ++op)  // cmovcc
    f[op] = {.kind = Kind::kModRm, .dest = kToReg};
  for (std::size_t op = 0x80; op <= 0x8F; ++op)  // jcc
    f[op] = {.kind = Kind::kRelative, .immediate = 4, .noWord = true, .flow = Flow::kBranch};
  for (std::size_t op = 0x90; op <= 0x9F; ++op)  // setcc
    f[op] = {.kind = Kind::kModRm, .dest = kToRm, .byte = true};
  for (const std::size_t op : {0xAFu, 0xB6u, 0xB7u, 0xBEu, 0xBFu})  // imul, movzx, movsx
    f[op] = {.kind = Kind::kModRm, .dest = kToReg};
  for (std::size_t op = 0; op < 256; ++op) f[op] = Finished(f[op], op, 2);
  return f;
}

constexpr std::array<Form, 256> kTwoByteForms = MakeTwoByteForms();

// The x87 forms with a register operand (ModRM C0-FF) of opcode D8-DF the
// short path takes: the ones the library decodes.
constexpr bool IsX87Register(std::size_t op, std::size_t m) {
  switch (op) {
    case 0xD8: return true;
    case 0xD9:
      return m <= 0xCF || m == 0xD0 || m == 0xE0 || m == 0xE1 || m == 0xE4 || m == 0xE5 ||
             (m >= 0xE8 && m <= 0xEE) || m >= 0xF0;
    case 0xDA: return m <= 0xDF || m == 0xE9;
    case 0xDB: return m <= 0xDF || m == 0xE2 || m == 0xE3 || (m >= 0xE8 && m <= 0xF7);
    case 0xDC: return m <= 0xCF || m >= 0xE0;
    case 0xDD: return m <= 0xC7 || (m >= 0xD0 && m <= 0xEF);
    case 0xDE: return m <= 0xCF || m == 0xD9 || m >= 0xE0;
    default: return m == 0xE0 || (m >= 0xE8 && m <= 0xF7);
  }
}

// The x87 forms with a memory operand the library rejects, by opcode D8-DF
// and reg field.
constexpr bool IsX87Reserved(std::size_t op, std::size_t reg) {
  return (op == 0xD9 && reg == 1) || (op == 0xDB && (reg == 4 || reg == 6)) ||
         (op == 0xDD && reg == 5);
}

// Of each x87 opcode, one bit for each ModRM byte C0-FF it takes: a bit
// test, so that Decode's inline path calls nothing.
constexpr std::array<std::uint64_t, 8> MakeX87Registers() {
  std::array<std::uint64_t, 8> masks{};
  for (std::size_t op = 0; op < 8; ++op)
    for (std::size_t m = 0; m < 64; ++m)
      if (IsX87Register(0xD8 + op, 0xC0 + m)) masks[op] |= std::uint64_t{1} << m;
  return masks;
}

constexpr std::array<std::uint64_t, 8> kX87Registers = MakeX87Registers();

constexpr Form kX87 = Finished({.kind = Kind::kModRm, .noWord = true}, 0, 1);
constexpr Form kX87ToAx =  // fnstsw ax
    Finished({.kind = Kind::kModRm, .implicit = kEax, .noWord = true}, 0, 1);
constexpr Form kNoForm{};

// The form of x87 opcode op with ModRM byte m.
inline const Form* X87Form(std::uint8_t op, std::uint8_t m) {
  const std::size_t row = op - 0xD8u;
  if (m >= 0xC0) {
    if (!(kX87Registers[row] >> (m - 0xC0u) & 1)) return &kNoForm;
    return op == 0xDF && m == 0xE0 ? &kX87ToAx : &kX87;
  }
  return IsX87Reserved(op, m >> 3 & 7) ? &kNoForm : &kX87;
}

constexpr bool IsPrefix(Kind kind) {
  return kind == Kind::kSegment || kind == Kind::kWord;
}

// The instructions VB's compiler writes most, decoded without the library:
// what Decode gives and the registers the instruction writes, as the
// library's operands say, for the instruction at p after `at` prefix bytes
// (word: one of them is 66). The walk and the dataflow spend most of their
// time here, and this is many times faster than the library. False for
// anything else, which the library decodes.
inline bool DecodeShortAfter(const std::uint8_t* p, std::size_t size, std::size_t at, bool word,
                             std::uint32_t address, Instruction& out) {
  const Form* form = &kForms[p[at]];
  if (form->kind >= Kind::kGroup) {
    if (at + 1 >= size) return false;
    const std::uint8_t next = p[at + 1];
    switch (form->kind) {
      case Kind::kGroup: form = &kGroupForms[form->group][next >> 3 & 7]; break;
      case Kind::kTwoByte: form = &kTwoByteForms[next]; break;
      case Kind::kX87: form = X87Form(p[at], next); break;
      default: return false;  // a second prefix of a kind
    }
  }
  if (form->kind == Kind::kNone || (word && form->noWord)) return false;
  std::size_t length = at + form->fixed;
  if (word && form->immediate == kOperandSized) length -= 2;
  std::uint8_t writes = form->implicit;
  if (form->kind == Kind::kModRm) {
    const std::size_t modrm = at + form->head;
    if (modrm >= size) return false;
    const std::uint8_t m = p[modrm];
    length += kModRmBytes[m];
    if ((m & 0xC7) == 0x04) {  // a SIB under mod 0: base 5 is a displacement
      if (modrm + 1 >= size) return false;
      if ((p[modrm + 1] & 7) == 5) length += 4;
    }
    if (m >= 0xC0) {
      if (form->memoryOnly) return false;
      if (form->dest & kToRm) writes |= Bit(m & 7, form->byte);
    }
    if (form->dest & kToReg) writes |= Bit(m >> 3 & 7, form->byte);
  }
  if (length > size) return false;
  out.length = static_cast<std::uint8_t>(length);
  out.flow = form->flow;
  out.writes = writes;
  out.target = 0;
  if (form->kind == Kind::kRelative) {  // the displacement ends the instruction
    const std::uint32_t by =
        form->immediate == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(p[length - 1]))
                             : Rel32(p + length - 4);
    out.target = address + static_cast<std::uint32_t>(length) + by;
  }
  return true;
}

// The short path for any instruction: at most one segment override and
// one operand-size prefix, then what DecodeShortAfter takes.
bool DecodeShort(const std::uint8_t* p, std::size_t size, std::uint32_t address, Instruction& out) {
  std::size_t at = 0;
  bool segment = false, word = false;
  for (; at < size; ++at) {
    const Kind kind = kForms[p[at]].kind;
    if (kind == Kind::kSegment && !segment) {
      segment = true;
    } else if (kind == Kind::kWord && !word) {
      word = true;
    } else {
      return DecodeShortAfter(p, size, at, word, address, out);
    }
  }
  return false;
}

// What Decode does past its inline common case; kept out of line, which
// takes an eighth off the common case's cost.
[[gnu::noinline]] bool DecodeRest(const Decoder& decoder, const std::uint8_t* p, std::size_t size,
                                  std::uint32_t address, Instruction& out) {
  // One segment override alone (fs: in every procedure's frame) by its own
  // copy of the short path: a quarter off this function's cost.
  if (size > 1 && kForms[p[0]].kind == Kind::kSegment && !IsPrefix(kForms[p[1]].kind)) {
    if (DecodeShortAfter(p, size, 1, false, address, out)) return true;
  } else if (DecodeShort(p, size, address, out)) {
    return true;
  }
  return decoder.DecodeByLibrary(p, size, address, out);
}

}  // namespace

bool Decoder::Decode(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                     Instruction& out) const {
  // Unprefixed instructions inline, the rest by DecodeRest.
  if (size != 0 && !IsPrefix(kForms[p[0]].kind) &&
      DecodeShortAfter(p, size, 0, false, address, out))
    return true;
  return DecodeRest(*this, p, size, address, out);
}

bool Decoder::DecodeByLibrary(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                              Instruction& out) const {
  const Library& zydis = state_->Ready();
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(
          zydis.decodeInstruction(&state_->minimal, &context, p, std::min(size, kLongest), &insn)))
    return false;
  out.length = insn.length;
  out.target = 0;
  out.writes = kWritesUnknown;
  const bool relative = (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
  const auto target = [&] {
    return address + insn.length + static_cast<std::uint32_t>(insn.raw.imm[0].value.s);
  };
  // Far transfers: jmp/call ptr16:32, and FF /3, FF /5.
  const std::uint8_t opcode = insn.opcode;
  const bool far = insn.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT &&
                   (opcode == 0xEA || opcode == 0x9A ||
                    (opcode == 0xFF && (insn.raw.modrm.reg == 3 || insn.raw.modrm.reg == 5)));
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_RET: out.flow = Flow::kReturn; return true;
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_SYSEXIT:
    case ZYDIS_MNEMONIC_SYSRET: out.flow = Flow::kStop; return true;
    case ZYDIS_MNEMONIC_JMP:
      out.flow = far ? Flow::kStop : relative ? Flow::kJump : Flow::kJumpIndirect;
      if (relative) out.target = target();
      return true;
    case ZYDIS_MNEMONIC_CALL:
      out.flow = far ? Flow::kStop : relative ? Flow::kCall : Flow::kCallIndirect;
      if (relative) out.target = target();
      return true;
    case ZYDIS_MNEMONIC_JB:
    case ZYDIS_MNEMONIC_JBE:
    case ZYDIS_MNEMONIC_JCXZ:
    case ZYDIS_MNEMONIC_JECXZ:
    case ZYDIS_MNEMONIC_JL:
    case ZYDIS_MNEMONIC_JLE:
    case ZYDIS_MNEMONIC_JNB:
    case ZYDIS_MNEMONIC_JNBE:
    case ZYDIS_MNEMONIC_JNL:
    case ZYDIS_MNEMONIC_JNLE:
    case ZYDIS_MNEMONIC_JNO:
    case ZYDIS_MNEMONIC_JNP:
    case ZYDIS_MNEMONIC_JNS:
    case ZYDIS_MNEMONIC_JNZ:
    case ZYDIS_MNEMONIC_JO:
    case ZYDIS_MNEMONIC_JP:
    case ZYDIS_MNEMONIC_JS:
    case ZYDIS_MNEMONIC_JZ:
    case ZYDIS_MNEMONIC_LOOP:
    case ZYDIS_MNEMONIC_LOOPE:
    case ZYDIS_MNEMONIC_LOOPNE:
      if (relative) {
        out.flow = Flow::kBranch;
        out.target = target();
        return true;
      }
      break;
    default: break;
  }
  out.flow = Flow::kNext;
  return true;
}

std::uint8_t Decoder::Writes(const std::uint8_t* p, std::size_t size) const {
  Instruction insn;
  if (DecodeShort(p, size, 0, insn)) return insn.writes;
  return WritesByLibrary(p, size);
}

std::uint8_t Decoder::WritesByLibrary(const std::uint8_t* p, std::size_t size) const {
  const Library& zydis = state_->Ready();
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(
          zydis.decodeFull(&state_->decoder, p, std::min(size, kLongest), &insn, operands)))
    return 0xFF;
  std::uint8_t writes = 0;
  for (std::uint8_t i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand& op = operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
      writes |= RegisterBit(zydis, op.reg.value);
  }
  return writes;
}

bool Decoder::Format(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                     std::string& text) const {
  const Library& zydis = state_->Ready();
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(
          zydis.decodeFull(&state_->decoder, p, std::min(size, kLongest), &insn, operands)))
    return false;
  char buffer[256];
  if (!ZYAN_SUCCESS(zydis.formatInstruction(&state_->formatter, &insn, operands,
                                            insn.operand_count_visible, buffer, sizeof buffer,
                                            address, nullptr)))
    return false;
  text.assign(buffer);
  return true;
}

}  // namespace kovrel::x86
