#include "X86.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>

namespace kovrel::x86 {

struct Decoder::State {
  ZydisDecoder decoder;
  // Length, mnemonic and raw fields only, for walking: about twice as fast.
  ZydisDecoder minimal;
  ZydisFormatter formatter;
};

namespace {

constexpr std::size_t kLongest = ZYDIS_MAX_INSTRUCTION_LENGTH;

std::uint8_t RegisterBit(ZydisRegister reg) {
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg)) {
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

Decoder::Decoder() : state_(std::make_unique<State>()) {
  ZydisDecoderInit(&state_->decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisDecoderInit(&state_->minimal, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisDecoderEnableMode(&state_->minimal, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  ZydisFormatterInit(&state_->formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

Decoder::~Decoder() = default;

namespace {

// Bytes of a ModRM operand (the ModRM byte, a SIB, a displacement) in
// 32-bit addressing, from the ModRM byte at p; 0 when it needs more than size.
std::size_t ModRmLength(const std::uint8_t* p, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mod = p[0] >> 6, rm = p[0] & 7;
  std::size_t n = 1;
  if (mod == 3) return n;
  if (rm == 4) {
    if (size < 2) return 0;
    n = 2;
    if (mod == 0 && (p[1] & 7) == 5) n += 4;
  } else if (mod == 0 && rm == 5) {
    n += 4;
  }
  if (mod == 1) n += 1;
  if (mod == 2) n += 4;
  return n <= size ? n : 0;
}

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
  kSegment,   // a segment override prefix
  kWord,      // the operand-size prefix
  kPlain,     // the opcode, then an immediate
  kModRm,     // the opcode, a ModRM operand, then an immediate
  kRelative,  // the opcode, then a displacement to the target
  kGroup,     // the next byte tells: by GroupForm or TwoByteForm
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
  Flow flow = Flow::kNext;
};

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
  f[0x0F].kind = Kind::kGroup;
  set(0x40, 0x4F, {.kind = Kind::kPlain, .dest = kToOpcodeReg});  // inc, dec
  set(0x50, 0x57, {.kind = Kind::kPlain, .implicit = kEsp});
  set(0x58, 0x5F, {.kind = Kind::kPlain, .dest = kToOpcodeReg, .implicit = kEsp});
  f[0x68] = {.kind = Kind::kPlain, .immediate = kOperandSized, .implicit = kEsp};
  f[0x69] = {.kind = Kind::kModRm, .immediate = kOperandSized, .dest = kToReg};
  f[0x6A] = {.kind = Kind::kPlain, .immediate = 1, .implicit = kEsp};
  f[0x6B] = {.kind = Kind::kModRm, .immediate = 1, .dest = kToReg};
  set(0x70, 0x7F, {.kind = Kind::kRelative, .immediate = 1, .noWord = true, .flow = Flow::kBranch});
  for (const int op : {0x80, 0x81, 0x83, 0x8D, 0xC6, 0xC7, 0xF6, 0xF7, 0xFE, 0xFF})
    set(op, op, {.kind = Kind::kGroup});
  set(0xD8, 0xDF, {.kind = Kind::kGroup});  // x87
  f[0x84] = {.kind = Kind::kModRm, .byte = true};
  f[0x85] = {.kind = Kind::kModRm};
  f[0x86] = {.kind = Kind::kModRm, .dest = kToReg | kToRm, .byte = true};
  f[0x87] = {.kind = Kind::kModRm, .dest = kToReg | kToRm};
  f[0x88] = {.kind = Kind::kModRm, .dest = kToRm, .byte = true};
  f[0x89] = {.kind = Kind::kModRm, .dest = kToRm};
  f[0x8A] = {.kind = Kind::kModRm, .dest = kToReg, .byte = true};
  f[0x8B] = {.kind = Kind::kModRm, .dest = kToReg};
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
  f[0xE8] = {.kind = Kind::kRelative,
             .immediate = 4,
             .implicit = kEsp,
             .noWord = true,
             .flow = Flow::kCall};
  f[0xE9] = {.kind = Kind::kRelative, .immediate = 4, .noWord = true, .flow = Flow::kJump};
  f[0xEB] = {.kind = Kind::kRelative, .immediate = 1, .noWord = true, .flow = Flow::kJump};
  return f;
}

constexpr std::array<Form, 256> kForms = MakeForms();

// The x87 forms with a register operand (ModRM C0-FF) of opcode D8-DF the
// short path takes: the ones the library decodes.
bool IsX87Register(std::uint8_t op, std::uint8_t m) {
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

// The form of a one-byte opcode whose ModRM byte m tells the instruction.
Form GroupForm(std::uint8_t op, std::uint8_t m) {
  const unsigned reg = m >> 3 & 7;
  const bool direct = m >> 6 == 3;
  const bool byte = (op & 1) == 0;
  switch (op) {
    case 0x80:
    case 0x81:
    case 0x83:
      return {.kind = Kind::kModRm,
              .immediate = op == 0x81 ? kOperandSized : std::uint8_t{1},
              .dest = reg == 7 ? kToNone : kToRm,  // cmp writes nothing
              .byte = op == 0x80};
    case 0x8D:
      if (direct) return {};
      return {.kind = Kind::kModRm, .dest = kToReg};  // lea
    case 0xC6:
    case 0xC7:
      if (reg != 0) return {};
      return {.kind = Kind::kModRm,
              .immediate = byte ? std::uint8_t{1} : kOperandSized,
              .dest = kToRm,
              .byte = byte};
    case 0xF6:
    case 0xF7:
      switch (reg) {
        case 0: return {.kind = Kind::kModRm, .immediate = byte ? std::uint8_t{1} : kOperandSized};
        case 1: return {};
        case 2:
        case 3: return {.kind = Kind::kModRm, .dest = kToRm, .byte = byte};  // not, neg
        default:                                                             // mul, imul, div, idiv
          return {.kind = Kind::kModRm, .implicit = byte ? kEax : std::uint8_t{kEax | kEdx}};
      }
    case 0xFE:
      if (reg >= 2) return {};
      return {.kind = Kind::kModRm, .dest = kToRm, .byte = true};
    case 0xFF:
      switch (reg) {
        case 0:
        case 1: return {.kind = Kind::kModRm, .dest = kToRm};
        case 2:
          return {
              .kind = Kind::kModRm, .implicit = kEsp, .noWord = true, .flow = Flow::kCallIndirect};
        case 4: return {.kind = Kind::kModRm, .noWord = true, .flow = Flow::kJumpIndirect};
        case 6: return {.kind = Kind::kModRm, .implicit = kEsp};
        default: return {};
      }
    default:  // x87, D8-DF
      if (direct) {
        if (!IsX87Register(op, m)) return {};
        // fnstsw ax
        return {.kind = Kind::kModRm,
                .implicit = op == 0xDF && m == 0xE0 ? kEax : std::uint8_t{0},
                .noWord = true};
      }
      if ((op == 0xD9 && reg == 1) || (op == 0xDB && (reg == 4 || reg == 6)) ||
          (op == 0xDD && reg == 5))
        return {};
      return {.kind = Kind::kModRm, .noWord = true};
  }
}

// The form of two-byte opcode 0F op.
Form TwoByteForm(std::uint8_t op) {
  if (op >= 0x80 && op <= 0x8F)
    return {.kind = Kind::kRelative, .immediate = 4, .noWord = true, .flow = Flow::kBranch};
  if (op >= 0x90 && op <= 0x9F)
    return {.kind = Kind::kModRm, .dest = kToRm, .byte = true};                 // setcc
  if (op >= 0x40 && op <= 0x4F) return {.kind = Kind::kModRm, .dest = kToReg};  // cmovcc
  if (op == 0xAF || op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF)  // imul, movzx, movsx
    return {.kind = Kind::kModRm, .dest = kToReg};
  return {};
}

// The instructions VB's compiler writes most, decoded without the library:
// what Decode gives and the registers the instruction writes, as the
// library's operands say. The walk and the dataflow spend most of their
// time here, and this is many times faster than the library. False for
// anything else (other prefixes included), which the library decodes.
bool DecodeShort(const std::uint8_t* p, std::size_t size, std::uint32_t address, Instruction& out,
                 std::uint8_t& writes) {
  // At most one segment override and one operand-size prefix.
  std::size_t at = 0;
  bool segment = false, word = false;
  Form form;
  for (;; ++at) {
    if (at >= size) return false;
    form = kForms[p[at]];
    if (form.kind == Kind::kSegment && !segment) {
      segment = true;
    } else if (form.kind == Kind::kWord && !word) {
      word = true;
    } else {
      break;
    }
  }
  const std::uint8_t* q = p + at;
  const std::size_t left = size - at;
  std::size_t head = 1;  // opcode bytes
  if (form.kind == Kind::kGroup) {
    if (left < 2) return false;
    if (q[0] == 0x0F) {
      form = TwoByteForm(q[1]);
      head = 2;
    } else {
      form = GroupForm(q[0], q[1]);
    }
  }
  if (form.kind == Kind::kNone || form.kind == Kind::kSegment || form.kind == Kind::kWord ||
      (word && form.noWord))
    return false;
  const std::size_t immediate =
      form.immediate == kOperandSized ? (word ? 2 : 4) : std::size_t{form.immediate};
  std::size_t length = head + immediate;
  std::uint8_t w = form.implicit;
  if (form.kind == Kind::kModRm) {
    const std::size_t n = left > head ? ModRmLength(q + head, left - head) : 0;
    if (n == 0) return false;
    length += n;
    const std::uint8_t m = q[head];
    if (form.dest & kToReg) w |= Bit(m >> 3 & 7, form.byte);
    if ((form.dest & kToRm) && m >> 6 == 3) w |= Bit(m & 7, form.byte);
  } else if (form.dest & kToOpcodeReg) {
    w |= Bit(q[0] & 7, form.byte);
  }
  if (length > left) return false;
  out.length = static_cast<std::uint8_t>(at + length);
  out.flow = form.flow;
  out.target = 0;
  writes = w;
  if (form.kind == Kind::kRelative) {
    const std::uint32_t by = immediate == 1
                                 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(q[head]))
                                 : Rel32(q + head);
    out.target = address + out.length + by;
  }
  return true;
}

}  // namespace

bool Decoder::Decode(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                     Instruction& out) const {
  std::uint8_t writes;
  if (DecodeShort(p, size, address, out, writes)) return true;
  return DecodeByLibrary(p, size, address, out);
}

bool Decoder::DecodeByLibrary(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                              Instruction& out) const {
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&state_->minimal, &context, p,
                                                  std::min(size, kLongest), &insn)))
    return false;
  out.length = insn.length;
  out.target = 0;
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
  std::uint8_t writes;
  if (DecodeShort(p, size, 0, insn, writes)) return writes;
  return WritesByLibrary(p, size);
}

std::uint8_t Decoder::WritesByLibrary(const std::uint8_t* p, std::size_t size) const {
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(
          ZydisDecoderDecodeFull(&state_->decoder, p, std::min(size, kLongest), &insn, operands)))
    return 0xFF;
  std::uint8_t writes = 0;
  for (std::uint8_t i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand& op = operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
      writes |= RegisterBit(op.reg.value);
  }
  return writes;
}

bool Decoder::Format(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                     std::string& text) const {
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(
          ZydisDecoderDecodeFull(&state_->decoder, p, std::min(size, kLongest), &insn, operands)))
    return false;
  char buffer[256];
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&state_->formatter, &insn, operands,
                                                    insn.operand_count_visible, buffer,
                                                    sizeof buffer, address, nullptr)))
    return false;
  text.assign(buffer);
  return true;
}

}  // namespace kovrel::x86
