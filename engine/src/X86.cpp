#include "X86.h"

#include <Zydis/Zydis.h>

#include <algorithm>

namespace kovrel::x86 {

struct Decoder::State {
  ZydisDecoder decoder;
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
  ZydisFormatterInit(&state_->formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

Decoder::~Decoder() = default;

bool Decoder::Decode(const std::uint8_t* p, std::size_t size, std::uint32_t address,
                     Instruction& out) const {
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&state_->decoder, &context, p,
                                                  std::min(size, kLongest), &insn)))
    return false;
  out.length = insn.length;
  out.target = 0;
  const bool relative = (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
  const auto target = [&] {
    return address + insn.length + static_cast<std::uint32_t>(insn.raw.imm[0].value.s);
  };
  if (insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) {
    out.flow = Flow::kStop;
    return true;
  }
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
      out.flow = relative ? Flow::kJump : Flow::kJumpIndirect;
      if (relative) out.target = target();
      return true;
    case ZYDIS_MNEMONIC_CALL:
      out.flow = relative ? Flow::kCall : Flow::kCallIndirect;
      if (relative) out.target = target();
      return true;
    default: break;
  }
  if (insn.meta.category == ZYDIS_CATEGORY_COND_BR && relative) {
    out.flow = Flow::kBranch;
    out.target = target();
    return true;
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
