// libFuzzer target: the x86 decoder on any bytes, from each offset. Aborts
// where its own tables and the library alone answer differently:
// - whether the bytes form an instruction, its length, its flow, and the
//   target of a relative jump, branch or call;
// - the registers it writes, as Writes gives them and as Decode found them
//   on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "X86.h"

namespace {

void Check(bool ok, const char* rule, std::size_t at) {
  if (!ok) {
    std::fprintf(stderr, "x86_decoder_fuzzer: at %zu: %s\n", at, rule);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kovrel::x86::Flow;
  static const kovrel::x86::Decoder decoder;
  for (std::size_t at = 0; at < size; ++at) {
    const std::uint8_t* p = data + at;
    const std::size_t left = size - at;
    const auto address = static_cast<std::uint32_t>(0x401000 + at);
    kovrel::x86::Instruction fast, slow;
    const bool decoded = decoder.Decode(p, left, address, fast);
    Check(decoded == decoder.DecodeByLibrary(p, left, address, slow), "decodes differently", at);
    const std::uint8_t writes = decoder.Writes(p, left);
    Check(writes == decoder.WritesByLibrary(p, left), "Writes differs", at);
    if (!decoded) continue;
    Check(fast.length == slow.length, "length differs", at);
    Check(fast.flow == slow.flow, "flow differs", at);
    if (fast.flow == Flow::kJump || fast.flow == Flow::kBranch || fast.flow == Flow::kCall)
      Check(fast.target == slow.target, "target differs", at);
    Check(fast.writes == kovrel::x86::kWritesUnknown || fast.writes == writes,
          "Decode's registers differ from Writes", at);
  }
  return 0;
}
