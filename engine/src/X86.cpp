#include "X86.h"

#include <Zydis/Zydis.h>

#include <algorithm>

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

// The opcodes VB's compiler writes most, decoded without the library; the
// walk spends most of its time decoding, and this halves it. False for
// anything else (prefixes included), which the library decodes.
bool DecodeCommon(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                  Instruction& out) {
  if (size < 1) return false;
  const std::uint8_t op = p[0];
  const auto done = [&](std::size_t length, Flow flow, std::uint32_t target = 0) {
    out.length = static_cast<std::uint8_t>(length);
    out.flow = flow;
    out.target = target;
    return length <= size;
  };
  const auto modrm = [&](std::size_t at, std::size_t immediate, Flow flow = Flow::kNext) {
    const std::size_t n = size > at ? ModRmLength(p + at, size - at) : 0;
    return n != 0 && done(at + n + immediate, flow);
  };
  if (op >= 0x50 && op <= 0x5F) return done(1, Flow::kNext);
  if (op >= 0xB8 && op <= 0xBF) return done(5, Flow::kNext);
  if (op >= 0x70 && op <= 0x7F)
    return size >= 2 &&
           done(2, Flow::kBranch,
                address + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(p[1])));
  switch (op) {
    case 0x68: return done(5, Flow::kNext);
    case 0x6A: return done(2, Flow::kNext);
    case 0x90: return done(1, Flow::kNext);
    case 0xC3: return done(1, Flow::kReturn);
    case 0xC2: return done(3, Flow::kReturn);
    case 0xCC: return done(1, Flow::kStop);
    case 0xE8: return size >= 5 && done(5, Flow::kCall, address + 5 + Rel32(p + 1));
    case 0xE9: return size >= 5 && done(5, Flow::kJump, address + 5 + Rel32(p + 1));
    case 0xEB:
      return size >= 2 &&
             done(2, Flow::kJump,
                  address + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(p[1])));
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x84:
    case 0x85:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B: return modrm(1, 0);
    case 0x8D: return size >= 2 && (p[1] >> 6) != 3 && modrm(1, 0);
    case 0x80:
    case 0x83: return modrm(1, 1);
    case 0x81: return modrm(1, 4);
    case 0xC6: return size >= 2 && (p[1] & 0x38) == 0 && modrm(1, 1);
    case 0xC7: return size >= 2 && (p[1] & 0x38) == 0 && modrm(1, 4);
    case 0xFF: {
      if (size < 2) return false;
      switch (p[1] >> 3 & 7) {
        case 0:
        case 1:
        case 6: return modrm(1, 0);
        case 2: return modrm(1, 0, Flow::kCallIndirect);
        case 4: return modrm(1, 0, Flow::kJumpIndirect);
        default: return false;
      }
    }
    case 0x0F:
      if (size < 2) return false;
      if (p[1] >= 0x80 && p[1] <= 0x8F)
        return size >= 6 && done(6, Flow::kBranch, address + 6 + Rel32(p + 2));
      if (p[1] == 0xB6 || p[1] == 0xB7 || p[1] == 0xBE || p[1] == 0xBF) return modrm(2, 0);
      return false;
    default: return false;
  }
}

}  // namespace

bool Decoder::Decode(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                     Instruction& out) const {
  if (DecodeCommon(p, size, address, out)) return true;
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
