#include "kovrel/formats/DumpOutput.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kovrel/Engine.h"
#include "kovrel/formats/FrmWriter.h"

namespace kovrel::formats {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 if none does.
// Rejects overlong forms, surrogates and code points above U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const auto cont = [&](std::size_t k, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
    return k < text.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

void WriteHexByte(std::ostream& out, std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', kDigits[b >> 4], kDigits[b & 0xF]};
  out.write(escaped, sizeof escaped);
}

void WriteIndent(std::ostream& out, std::size_t spaces) {
  static constexpr char kSpaces[] = "                                ";
  while (spaces > 0) {
    const std::size_t n = spaces < sizeof kSpaces - 1 ? spaces : sizeof kSpaces - 1;
    out.write(kSpaces, static_cast<std::streamsize>(n));
    spaces -= n;
  }
}

void WriteTextNode(std::ostream& out, const NodeView& node, std::size_t depth) {
  WriteIndent(out, 2 * depth);
  WriteTerminalSafe(out, node.caption());
  if (node.image() >= 0) {
    out << "  [icon " << node.image() << "]\n";
  } else {
    out << "  [no icon]\n";
  }
  node.forEachProperty([&](std::string_view line) {
    WriteIndent(out, 2 * depth + 4);
    WriteTerminalSafe(out, line);
    out.put('\n');
  });
  for (std::size_t i = 0; i < node.childCount(); ++i) WriteTextNode(out, node.child(i), depth + 1);
}

// The high bit of each byte of the word that is not printable ASCII other
// than a quote or a backslash: none when JSON takes the word as it is.
std::uint64_t NotPlainBits(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // With the high bits cleared no byte carries or borrows into the next
  // except from a byte already found wanting, so each test is exact for
  // the word as a whole.
  const std::uint64_t low = v & ~kHighs;
  const std::uint64_t control = ~(low + kOnes * (0x80 - 0x20)) & kHighs;  // below 20
  const std::uint64_t del = (low + kOnes) & kHighs;                       // 7F
  const std::uint64_t quote = (low ^ (kOnes * '"')) - kOnes;              // 22
  const std::uint64_t backslash = (low ^ (kOnes * '\\')) - kOnes;         // 5C
  return (v | control | del | quote | backslash) & kHighs;
}

// The same for a text of eight bytes or more, eight at a time: nearly every
// string is plain, and with a byte at a time --json took a quarter longer.
bool IsPlain(std::string_view text) {
  const std::size_t size = text.size();
  std::uint64_t v;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::memcpy(&v, text.data() + i, sizeof v);
    if (NotPlainBits(v) != 0) return false;
  }
  // The last word again, overlapping, for the bytes after the whole words.
  std::memcpy(&v, text.data() + size - 8, sizeof v);
  return NotPlainBits(v) == 0;
}

// Copies text to `to` and checks it as IsPlain does, in the one pass;
// false, with `to` written but of no use, when it is not plain. A text
// shorter than a block is loaded and stored in two overlapping pieces, one
// from each end, rather than copied by a call of variable length.
bool CopyPlain(std::string_view text, char* to) {
  const std::size_t size = text.size();
  const char* from = text.data();
  if (size < 8) {
    if (size >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, from, 4);
      std::memcpy(&last, from + size - 4, 4);
      std::memcpy(to, &first, 4);
      std::memcpy(to + size - 4, &last, 4);
      return NotPlainBits(first | std::uint64_t{last} << 32) == 0;
    }
    if (size == 0) return true;
    // One to three bytes: the first, the middle and the last cover them.
    const char first = from[0], middle = from[size / 2], last = from[size - 1];
    to[0] = first;
    to[size / 2] = middle;
    to[size - 1] = last;
    const auto byte = [](char c) { return std::uint64_t{static_cast<std::uint8_t>(c)}; };
    return NotPlainBits(byte(first) | byte(middle) << 8 | byte(last) << 16 | 0x4141414141000000) ==
           0;  // the other bytes plain letters
  }
  if (size < 16) {
    std::uint64_t first, last;
    std::memcpy(&first, from, 8);
    std::memcpy(&last, from + size - 8, 8);
    std::memcpy(to, &first, 8);
    std::memcpy(to + size - 8, &last, 8);
    return (NotPlainBits(first) | NotPlainBits(last)) == 0;
  }
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the registers for it:
  // the JSON writing of a large run 6 % fewer instructions.
  const __m128i below = _mm_set1_epi8(0x20);  // as signed bytes, 80-FF are below too
  const __m128i above = _mm_set1_epi8(0x7E);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  __m128i wanting = _mm_setzero_si128();
  const auto copy = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    wanting = _mm_or_si128(
        wanting,
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
  };
  for (std::size_t i = 0; i + 16 <= size; i += 16) copy(i);
  copy(size - 16);  // the bytes after the whole blocks, overlapping
  return _mm_movemask_epi8(wanting) == 0;
#else
  std::uint64_t wanting = 0;
  std::uint64_t v;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::memcpy(&v, from + i, sizeof v);
    wanting |= NotPlainBits(v);
    std::memcpy(to + i, &v, sizeof v);
  }
  std::memcpy(&v, from + size - 8, sizeof v);
  wanting |= NotPlainBits(v);
  std::memcpy(to + size - 8, &v, sizeof v);
  return wanting == 0;
#endif
}

// JSON put together in a buffer of its own and written out whenever it is
// full: a large program has hundreds of thousands of strings, and a stream
// call per token costs more than reading them.
class JsonText {
 public:
  explicit JsonText(std::ostream& out)
      : out_(out), buffer_(std::make_unique_for_overwrite<char[]>(kSize)) {}
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  /// Writes out all that has been put together.
  void Flush() {
    out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

  JsonText& Raw(std::string_view raw) {
    if (raw.size() > kSize - used_) return Long(raw);
    std::memcpy(buffer_.get() + used_, raw.data(), raw.size());
    used_ += raw.size();
    return *this;
  }
  /// A literal: its length is known here, so the copy is a few moves, not a
  /// call. Forced inline: GCC calls it otherwise, 3 to 5 % more for --deep
  /// and --forms.
  template <std::size_t N>
  [[gnu::always_inline]] JsonText& Raw(const char (&literal)[N]) {
    if (N - 1 > kSize - used_) return Long({literal, N - 1});
    std::memcpy(buffer_.get() + used_, literal, N - 1);
    used_ += N - 1;
    return *this;
  }
  /// A string as nlohmann::json writes it; one that needs no escape, nearly
  /// every one, is copied as it is.
  JsonText& Str(std::string_view value) {
    const std::size_t size = value.size();
    if (size + 2 <= kSize) {
      // Checked as it is copied: fewer instructions than a check, then a copy.
      char* to = Room(size + 2);
      if (CopyPlain(value, to + 1)) {
        to[0] = '"';
        to[size + 1] = '"';
        used_ += size + 2;
        return *this;
      }
    } else if (IsPlain(value)) {
      return Raw("\"").Raw(value).Raw("\"");
    }
    return Raw(
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  JsonText& Int(long long value) {
    char* to = Room(kNumberRoom);
    used_ =
        static_cast<std::size_t>(std::to_chars(to, to + kNumberRoom, value).ptr - buffer_.get());
    return *this;
  }
  /// Uppercase hex digits of a number in quotes, at least minDigits of them.
  JsonText& Hex(std::uint32_t value, int minDigits) {
    const int n = std::max({(static_cast<int>(std::bit_width(value)) + 3) / 4, minDigits, 1});
    // The digits wanted at the top, each nibble then spread to a byte of its
    // own, the first in the lowest, and every byte made its digit at once:
    // a fifth of the instructions of a digit at a time.
    const std::uint32_t top = n >= 8 ? value : value << (32 - 4 * n);
    std::uint64_t x = top >> 16 | std::uint64_t{top & 0xFFFF} << 32;
    x = (x >> 8 & 0x000000FF000000FF) | (x & 0x000000FF000000FF) << 16;
    x = (x >> 4 & 0x000F000F000F000F) | (x & 0x000F000F000F000F) << 8;
    const std::uint64_t letters = (x + 0x0606060606060606) >> 4 & 0x0101010101010101;  // A-F
    x += 0x3030303030303030 + letters * ('A' - '9' - 1);
    char* to = Room(kNumberRoom);
    to[0] = '"';
    for (int i = 0; i < 8; ++i) to[1 + i] = static_cast<char>(x >> (8 * i));
    to[n + 1] = '"';
    used_ += static_cast<std::size_t>(n) + 2;
    return *this;
  }
  /// A number as NumberText writes it; a whole one needs no string.
  JsonText& Number(double value) {
    if (IsWholeNumber(value)) return Int(static_cast<long long>(value));
    return Raw(NumberText(value));
  }
  JsonText& Bool(bool value) { return value ? Raw("true") : Raw("false"); }
  template <typename T>
  JsonText& IntOrNull(const std::optional<T>& value) {
    return value ? Int(*value) : Raw("null");
  }
  JsonText& BoolOrNull(const std::optional<bool>& value) {
    return value ? Bool(*value) : Raw("null");
  }
  JsonText& StrOrNull(const std::optional<std::string>& value) {
    return value ? Str(*value) : Raw("null");
  }
  /// A text that is none when empty.
  JsonText& TextOrNull(std::string_view text) { return text.empty() ? Raw("null") : Str(text); }

 private:
  // Small enough to stay in the cache, large enough that writes are few.
  static constexpr std::size_t kSize = 64 * 1024;
  // Room for any integer's digits and sign, or eight hex digits in quotes.
  static constexpr std::size_t kNumberRoom = 24;

  // Where up to size more bytes go.
  char* Room(std::size_t size) {
    if (size > kSize - used_) Flush();
    return buffer_.get() + used_;
  }

  // What does not fit: the buffer goes out first, and a piece larger than
  // the buffer goes straight after it.
  JsonText& Long(std::string_view raw) {
    Flush();
    if (raw.size() >= kSize) {
      out_.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    } else {
      std::memcpy(buffer_.get(), raw.data(), raw.size());
      used_ = raw.size();
    }
    return *this;
  }

  std::ostream& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// A program's code is tens of thousands of these. The entry is left open
// when closed is false, for the code reading's facts to follow.
void JsonCodeEntry(JsonText& j, const ProcedureFacts& c, bool comma, bool closed) {
  if (comma) j.Raw(",");
  j.Raw("{\"name\":").StrOrNull(c.name).Raw(",\"index\":").IntOrNull(c.index);
  j.Raw(",\"address\":").Hex(c.address, 8);
  j.Raw(",\"offset\":").Hex(static_cast<std::uint32_t>(c.offset), 2);
  j.Raw(",\"pcodeSize\":").IntOrNull(c.pcodeSize);
  if (closed) j.Raw("}");
}

void JsonCode(JsonText& j, const std::vector<ProcedureFacts>& code) {
  j.Raw("[");
  for (std::size_t i = 0; i < code.size(); ++i) JsonCodeEntry(j, code[i], i > 0, true);
  j.Raw("]");
}

template <typename T, typename F>
void JsonArray(JsonText& j, const std::vector<T>& items, F&& write) {
  j.Raw("[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) j.Raw(",");
    write(items[i]);
  }
  j.Raw("]");
}

// The code reading's module i; one it lacks has no code.
const ModuleCode& CodeOfModule(const ProgramCode& code, std::size_t i) {
  static const ModuleCode kNone;
  return i < code.modules.size() ? code.modules[i] : kNone;
}

// An address as eight hex digits in quotes.
void JsonAddress(JsonText& j, std::uint32_t address) {
  j.Hex(address, 8);
}

void JsonAddresses(JsonText& j, const std::vector<std::uint32_t>& addresses) {
  JsonArray(j, addresses, [&](std::uint32_t a) { JsonAddress(j, a); });
}

void JsonStrings(JsonText& j, const std::vector<StringFacts>& strings) {
  JsonArray(j, strings, [&](const StringFacts& s) {
    j.Raw("{\"text\":").Str(s.text).Raw(",\"address\":");
    JsonAddress(j, s.address);
    j.Raw("}");
  });
}

void JsonTexts(JsonText& j, const std::vector<std::string>& texts) {
  JsonArray(j, texts, [&](const std::string& t) { j.Str(t); });
}

void JsonCall(JsonText& j, const CallFacts& call) {
  j.Raw("{\"kind\":").Str(CallKindName(call.kind));
  if (call.kind == CallKind::kProcedure) {
    j.Raw(",\"address\":");
    JsonAddress(j, call.address);
    j.Raw(",\"name\":").StrOrNull(call.name);
  } else {
    j.Raw(",\"library\":").Str(call.library).Raw(",\"function\":").Str(call.function);
  }
  j.Raw(",\"at\":");
  JsonAddresses(j, call.at);
  j.Raw("}");
}

// A procedure of the code reading: the description's entry and what its
// code does.
void JsonProcedureCode(JsonText& j, const ProcedureCode& c, bool comma) {
  JsonCodeEntry(j, c.procedure, comma, false);
  j.Raw(",\"discovered\":").Bool(c.discovered).Raw(",\"end\":");
  if (c.end) {
    JsonAddress(j, *c.end);
  } else {
    j.Raw("null");
  }
  j.Raw(",\"calls\":");
  JsonArray(j, c.calls, [&](const CallFacts& call) { JsonCall(j, call); });
  j.Raw(",\"indirectCalls\":").Int(c.indirectCalls).Raw(",\"strings\":");
  JsonStrings(j, c.strings);
  j.Raw(",\"callers\":");
  JsonAddresses(j, c.callers);
  j.Raw(",\"touches\":");
  JsonTexts(j, c.touches);
  j.Raw(",\"problems\":");
  JsonTexts(j, c.problems);
  j.Raw("}");
}

void JsonProcedureCodes(JsonText& j, const std::vector<ProcedureCode>& code) {
  j.Raw("[");
  for (std::size_t i = 0; i < code.size(); ++i) JsonProcedureCode(j, code[i], i > 0);
  j.Raw("]");
}

void JsonPool(JsonText& j, const std::optional<PoolFacts>& pool) {
  if (!pool) {
    j.Raw("null");
    return;
  }
  j.Raw("{\"entries\":").Int(pool->entries).Raw(",\"strings\":");
  JsonStrings(j, pool->strings);
  j.Raw(",\"declares\":");
  JsonArray(j, pool->declares, [&](const DeclareFacts& d) {
    j.Raw("{\"library\":").Str(d.library).Raw(",\"function\":").Str(d.function).Raw("}");
  });
  j.Raw(",\"imports\":");
  JsonArray(j, pool->imports, [&](const CallFacts& i) {
    j.Raw("{\"library\":").Str(i.library).Raw(",\"function\":").Str(i.function).Raw("}");
  });
  j.Raw("}");
}

// The tree, node by node; a run can build millions of them.
void JsonNode(JsonText& j, const NodeView& node) {
  j.Raw("{\"caption\":").Str(node.caption()).Raw(",\"image\":").Int(node.image());
  j.Raw(",\"expanded\":").Bool(node.expanded()).Raw(",\"properties\":[");
  bool first = true;
  node.forEachProperty([&](std::string_view line) {
    if (!first) j.Raw(",");
    first = false;
    j.Str(line);
  });
  j.Raw("],\"children\":[");
  for (std::size_t i = 0; i < node.childCount(); ++i) {
    if (i > 0) j.Raw(",");
    JsonNode(j, node.child(i));
  }
  j.Raw("]}");
}

// Up to the modules: {"runtime",...,"declares":[...],"modules":[
void JsonProgramHead(JsonText& j, const ProgramDescription& p) {
  j.Raw("{\"runtime\":").TextOrNull(RuntimeName(p.runtime));
  j.Raw(",\"code\":").TextOrNull(CodeKindName(p.code)).Raw(",\"subMain\":");
  if (p.subMain) {
    j.Hex(static_cast<std::uint32_t>(*p.subMain), 2);
  } else {
    j.Raw("null");
  }
  j.Raw(",\"subMainAddress\":");
  if (p.subMainAddress) {
    j.Hex(*p.subMainAddress, 8);
  } else {
    j.Raw("null");
  }
  j.Raw(",\"project\":{\"name\":").Str(p.project.name);
  j.Raw(",\"exeName\":").StrOrNull(p.project.exeName);
  j.Raw(",\"description\":").StrOrNull(p.project.description);
  j.Raw(",\"helpFile\":").StrOrNull(p.project.helpFile).Raw("},\"declares\":");
  JsonArray(j, p.declares, [&](const DeclareFacts& d) {
    j.Raw("{\"library\":").Str(d.library).Raw(",\"function\":").Str(d.function).Raw("}");
  });
  j.Raw(",\"modules\":[");
}

void JsonModule(JsonText& j, const ModuleFacts& m, const ModuleCode* code = nullptr) {
  j.Raw("{\"name\":").Str(m.name).Raw(",\"kind\":").Str(ModuleKindName(m.kind));
  j.Raw(",\"procedureCount\":").Int(m.procedureCount).Raw(",\"procedures\":");
  JsonArray(j, m.procedures, [&](const std::string& name) { j.Str(name); });
  j.Raw(",\"controls\":");
  JsonArray(j, m.controls, [&](const ControlFacts& c) {
    j.Raw("{\"name\":").Str(c.name).Raw(",\"type\":").TextOrNull(c.type);
    // A class from an OCX file names it; the program's own has none.
    if (c.ocx) j.Raw(",\"ocx\":").TextOrNull(*c.ocx);
    j.Raw(",\"handlers\":");
    JsonArray(j, c.handlers, [&](const HandlerFacts& h) {
      j.Raw("{\"event\":");
      if (h.dispid && !h.named) {
        // An ActiveX control's event: an unnamed one by its slot.
        j.Raw("null,\"slot\":").Int(h.slot);
      } else {
        j.Str(h.event);
      }
      if (h.dispid) j.Raw(",\"dispid\":").Int(*h.dispid);
      j.Raw(",\"offset\":").Hex(static_cast<std::uint32_t>(h.offset), 2).Raw("}");
    });
    j.Raw("}");
  });
  j.Raw(",\"code\":");
  if (code == nullptr) {
    JsonCode(j, m.code);
  } else {
    JsonProcedureCodes(j, code->code);
    j.Raw(",\"pool\":");
    JsonPool(j, code->pool);
  }
  j.Raw("}");
}

// After the modules: ],"problems":[...]}
void JsonProgramTail(JsonText& j, const ProgramDescription& p) {
  j.Raw("],\"problems\":");
  JsonArray(j, p.problems, [&](const std::string& text) { j.Str(text); });
  j.Raw("}");
}

// The whole description, read before.
void JsonProgram(JsonText& j, const ProgramDescription& p) {
  JsonProgramHead(j, p);
  for (std::size_t i = 0; i < p.modules.size(); ++i) {
    if (i > 0) j.Raw(",");
    JsonModule(j, p.modules[i]);
  }
  JsonProgramTail(j, p);
}

// The whole description with its code reading: each module's code as the
// reading gives it, then the groups, the unplaced procedures and what the
// program touches; the reading's problems after the description's.
void JsonProgram(JsonText& j, const ProgramDescription& p, const ProgramCode& code) {
  JsonProgramHead(j, p);
  for (std::size_t i = 0; i < p.modules.size(); ++i) {
    if (i > 0) j.Raw(",");
    JsonModule(j, p.modules[i], &CodeOfModule(code, i));
  }
  j.Raw("],\"moduleGroups\":");
  JsonArray(j, code.groups, [&](const ModuleGroupCode& g) {
    j.Raw("{\"kind\":\"module group\",\"modules\":");
    JsonArray(j, g.modules, [&](std::size_t m) {
      j.Str(m < p.modules.size() ? std::string_view(p.modules[m].name) : std::string_view());
    });
    j.Raw(",\"code\":");
    JsonProcedureCodes(j, g.code);
    j.Raw("}");
  });
  j.Raw(",\"unplaced\":");
  JsonProcedureCodes(j, code.unplaced);
  j.Raw(",\"touches\":");
  JsonTexts(j, code.touches);
  j.Raw(",\"problems\":");
  JsonTexts(j, ProgramProblems(p, code));
  j.Raw("}");
}

// The same, each module written as it is read.
void JsonProgram(JsonText& j, const ProgramReader& read) {
  bool begun = false;
  const ProgramDescription rest = read([&](const ProgramDescription& head, ModuleFacts& m) {
    if (begun) {
      j.Raw(",");
    } else {
      JsonProgramHead(j, head);
      begun = true;
    }
    JsonModule(j, m);
  });
  if (!begun) JsonProgramHead(j, rest);
  JsonProgramTail(j, rest);
}

void JsonFont(JsonText& j, const std::optional<FontFacts>& font) {
  if (!font) {
    j.Raw("null");
    return;
  }
  j.Raw("{\"name\":").Str(font->name).Raw(",\"size\":").Number(font->size);
  j.Raw(",\"weight\":").Int(font->weight).Raw(",\"charset\":").Int(font->charset);
  j.Raw(",\"italic\":").Bool(font->italic).Raw(",\"underline\":").Bool(font->underline);
  j.Raw(",\"strikethrough\":").Bool(font->strikethrough).Raw("}");
}

// The other properties, those no key of their own gives.
void JsonProperties(JsonText& j, const std::vector<FormProperty>& properties) {
  j.Raw("[");
  bool first = true;
  for (const FormProperty& p : properties) {
    if (!first) j.Raw(",");
    first = false;
    j.Raw("{\"name\":").Str(p.name).Raw(",\"value\":");
    switch (p.kind) {
      case FormProperty::Kind::kNumber: j.Number(p.number); break;
      case FormProperty::Kind::kBool: j.Bool(p.number != 0); break;
      case FormProperty::Kind::kText: j.Str(p.text); break;
      case FormProperty::Kind::kColor: j.Str(ColorText(p.number)); break;
      case FormProperty::Kind::kList: {
        j.Raw("[");
        for (std::size_t i = 0; i < p.items.size(); ++i) {
          if (i > 0) j.Raw(",");
          j.Str(p.items[i]);
        }
        j.Raw("]");
        break;
      }
      case FormProperty::Kind::kPicture:
      case FormProperty::Kind::kState: j.Raw("{\"bytes\":").Number(p.number).Raw("}"); break;
    }
    j.Raw("}");
  }
  j.Raw("]");
}

void JsonForm(JsonText& j, const FormLayout& f) {
  j.Raw("{\"name\":").Str(f.name).Raw(",\"type\":").Str(FormKindName(f.kind));
  j.Raw(",\"caption\":").StrOrNull(f.caption);
  j.Raw(",\"clientWidth\":").IntOrNull(f.clientWidth);
  j.Raw(",\"clientHeight\":").IntOrNull(f.clientHeight);
  j.Raw(",\"controls\":[");
  for (std::size_t i = 0; i < f.controls.size(); ++i) {
    const FormControl& c = f.controls[i];
    if (i > 0) j.Raw(",");
    j.Raw("{\"name\":").Str(c.name).Raw(",\"index\":").IntOrNull(c.index);
    j.Raw(",\"type\":").TextOrNull(c.type).Raw(",\"parent\":").Str(c.parent);
    j.Raw(",\"left\":").IntOrNull(c.left).Raw(",\"top\":").IntOrNull(c.top);
    j.Raw(",\"width\":").IntOrNull(c.width).Raw(",\"height\":").IntOrNull(c.height);
    j.Raw(",\"caption\":").StrOrNull(c.caption);
    j.Raw(",\"visible\":").BoolOrNull(c.visible).Raw(",\"enabled\":").BoolOrNull(c.enabled);
    j.Raw(",\"font\":");
    JsonFont(j, c.font);
    j.Raw(",\"properties\":");
    JsonProperties(j, c.properties);
    j.Raw("}");
  }
  j.Raw("],\"problems\":[");
  for (std::size_t i = 0; i < f.problems.size(); ++i) {
    if (i > 0) j.Raw(",");
    j.Str(f.problems[i]);
  }
  j.Raw("],\"clientLeft\":").IntOrNull(f.clientLeft);
  j.Raw(",\"clientTop\":").IntOrNull(f.clientTop);
  j.Raw(",\"mdiChild\":").Bool(f.mdiChild).Raw(",\"font\":");
  JsonFont(j, f.font);
  j.Raw(",\"properties\":");
  JsonProperties(j, f.properties);
  j.Raw("}");
}

// "Key: value" on its own indented line; an absent value shows as "none".
void WriteTextFact(std::ostream& out, std::string_view key, std::string_view value) {
  out << "  " << key << ": ";
  WriteTerminalSafe(out, value.empty() ? std::string_view("none") : value);
  out.put('\n');
}

// One indented "Problem: " line for each problem.
void ProblemsText(std::ostream& out, std::string_view indent,
                  const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    out << indent << "Problem: ";
    WriteTerminalSafe(out, problem);
    out.put('\n');
  }
}

// "Touches: " and the names, comma-separated, on an indented line; none
// when there are none.
void TouchesText(std::ostream& out, std::string_view indent,
                 const std::vector<std::string>& touches) {
  if (touches.empty()) return;
  out << indent << "Touches: ";
  for (std::size_t i = 0; i < touches.size(); ++i) {
    if (i > 0) out << ", ";
    WriteTerminalSafe(out, touches[i]);
  }
  out.put('\n');
}

}  // namespace

void WriteTerminalSafe(std::ostream& out, std::string_view text) {
  WriteTerminalSafe(out, text, true);
}

void WriteTerminalSafe(std::ostream& out, std::string_view text, bool escapeBackslash) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest harmless run in one write.
    std::size_t end = i;
    while (end < text.size()) {
      const auto b = static_cast<std::uint8_t>(text[end]);
      if (b >= 0x20 && b < 0x7F && (b != '\\' || !escapeBackslash)) {
        ++end;
        continue;
      }
      if (b < 0x80) break;
      const std::size_t n = Utf8SequenceLength(text, end);
      // U+0080..U+009F are C2 80..C2 9F.
      if (n == 0 || (b == 0xC2 && static_cast<std::uint8_t>(text[end + 1]) < 0xA0)) break;
      end += n;
    }
    out.write(text.data() + i, static_cast<std::streamsize>(end - i));
    i = end;
    if (i == text.size()) break;

    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b == '\\') {
      out.write("\\\\", 2);
      ++i;
    } else if (b < 0x80) {
      WriteHexByte(out, b);
      ++i;
    } else if (const std::size_t n = Utf8SequenceLength(text, i); n == 2) {
      // A C1 control: show both bytes of its encoding.
      WriteHexByte(out, b);
      WriteHexByte(out, static_cast<std::uint8_t>(text[i + 1]));
      i += 2;
    } else {
      // Not valid UTF-8: one byte at a time, so the rest can resynchronise.
      WriteHexByte(out, b);
      ++i;
    }
  }
}

std::vector<std::string> ProgramProblems(const ProgramDescription& program,
                                         const ProgramCode& code) {
  std::vector<std::string> problems = program.problems;
  for (const std::string& problem : code.problems) {
    if (std::ranges::find(program.problems, problem) == program.problems.end())
      problems.push_back(problem);
  }
  return problems;
}

std::string AddressText(std::uint32_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (auto i = text.size(); i-- > 0; address >>= 4) text[i] = kDigits[address & 0xF];
  return text;
}

std::string TerminalSafe(std::string_view text) {
  std::ostringstream out;
  WriteTerminalSafe(out, text);
  return std::move(out).str();
}

void WriteText(std::ostream& out, const CollectingSink& run) {
  for (const std::string& line : run.log()) {
    WriteTerminalSafe(out, line);
    out.put('\n');
  }
  for (const NodeView& top : run.topLevel()) WriteTextNode(out, top, 0);
}

namespace {

// The record up to its program: path, log and tree.
void JsonHead(JsonText& j, std::string_view path, const CollectingSink& run) {
  j.Raw("{\"path\":").Str(path);
  if (const auto& packed = run.packing()) {
    j.Raw(",\"packed\":{\"packer\":").Str(packed->packer).Raw(",\"version\":");
    j.StrOrNull(packed->version).Raw(",\"method\":").Str(packed->method);
    j.Raw(",\"filter\":").Int(packed->filter).Raw(",\"packedSize\":").Int(packed->packedSize);
    j.Raw(",\"unpackedSize\":").Int(packed->unpackedSize).Raw("}");
  }
  j.Raw(",\"log\":[");
  bool first = true;
  for (const std::string& line : run.log()) {
    if (!first) j.Raw(",");
    first = false;
    j.Str(line);
  }
  j.Raw("],\"tree\":[");
  first = true;
  for (const NodeView& top : run.topLevel()) {
    if (!first) j.Raw(",");
    first = false;
    JsonNode(j, top);
  }
  j.Raw("]");
}

// The whole record: the program and the forms are each written by a
// function of their own, when there is one.
// After the run: "program" and "forms" when there are writers for them, then
// the format.
void JsonRecordRest(JsonText& j, const std::function<void(JsonText&)>& program,
                    const std::function<void(JsonText&)>& forms) {
  if (program) {
    j.Raw(",\"program\":");
    program(j);
  }
  if (forms) {
    j.Raw(",\"forms\":[");
    forms(j);
  }
  j.Raw(",\"format\":").Int(kJsonFormat).Raw("}\n");
}

void JsonRecord(std::ostream& out, std::string_view path, const CollectingSink& run,
                const std::function<void(JsonText&)>& program,
                const std::function<void(JsonText&)>& forms) {
  JsonText j(out);
  JsonHead(j, path, run);
  JsonRecordRest(j, program, forms);
  j.Flush();
}

void JsonFormProblems(JsonText& j, const FormsDescription& forms) {
  j.Raw("],\"formProblems\":");
  JsonArray(j, forms.problems, [&](const std::string& t) { j.Str(t); });
}

}  // namespace

namespace {

// The forms of a whole value.
std::function<void(JsonText&)> FormsOf(const FormsDescription* forms) {
  if (forms == nullptr) return {};
  return [forms](JsonText& j) {
    bool first = true;
    for (const FormLayout& f : forms->forms) {
      if (!first) j.Raw(",");
      first = false;
      JsonForm(j, f);
    }
    JsonFormProblems(j, *forms);
  };
}

// The forms as read calls them in.
std::function<void(JsonText&)> FormsOf(const FormsReader& read) {
  return [&read](JsonText& j) {
    bool first = true;
    const FormsDescription problems = read([&](FormLayout& f) {
      if (!first) j.Raw(",");
      first = false;
      JsonForm(j, f);
    });
    JsonFormProblems(j, problems);
  };
}

std::function<void(JsonText&)> ProgramOf(const ProgramDescription* program) {
  if (program == nullptr) return {};
  return [program](JsonText& j) { JsonProgram(j, *program); };
}

std::function<void(JsonText&)> ProgramOf(const ProgramDescription& program,
                                         const ProgramCode& code) {
  return [&program, &code](JsonText& j) { JsonProgram(j, program, code); };
}

std::function<void(JsonText&)> ProgramOf(const ProgramReader& read) {
  return [&read](JsonText& j) { JsonProgram(j, read); };
}

}  // namespace

void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramDescription* program, const FormsDescription* forms) {
  JsonRecord(out, path, run, ProgramOf(program), FormsOf(forms));
}

void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramDescription* program, const FormsReader& readForms) {
  JsonRecord(out, path, run, ProgramOf(program), FormsOf(readForms));
}

void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramReader& readProgram, const FormsDescription* forms) {
  JsonRecord(out, path, run, ProgramOf(readProgram), FormsOf(forms));
}

void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramReader& readProgram, const FormsReader& readForms) {
  JsonRecord(out, path, run, ProgramOf(readProgram), FormsOf(readForms));
}

void WriteJsonLine(std::ostream& out, std::string_view path, const CollectingSink& run,
                   const ProgramDescription& program, const ProgramCode& code,
                   const FormsDescription* forms) {
  JsonRecord(out, path, run, ProgramOf(program, code), FormsOf(forms));
}

namespace {

// Up to the modules: the program's own facts and its Declares.
void ProgramHeadText(std::ostream& out, const ProgramDescription& p) {
  out << "Program\n";
  WriteTextFact(out, "Runtime", RuntimeName(p.runtime));
  WriteTextFact(out, "Code", CodeKindName(p.code));
  WriteTextFact(out, "Sub Main",
                p.subMain ? HexText(static_cast<std::uint32_t>(*p.subMain)) : std::string());
  WriteTextFact(out, "Project", p.project.name);
  WriteTextFact(out, "Exe name", p.project.exeName.value_or(""));
  WriteTextFact(out, "Description", p.project.description.value_or(""));
  WriteTextFact(out, "Help file", p.project.helpFile.value_or(""));
  out << "  Declares: " << p.declares.size() << '\n';
  for (const DeclareFacts& d : p.declares) {
    out << "    ";
    WriteTerminalSafe(out, d.library);
    out << ": ";
    WriteTerminalSafe(out, d.function);
    out.put('\n');
  }
}

// A procedure's line: where its code lies, its name and index; the
// caller ends the line.
void CodeLineText(std::ostream& out, const ProcedureFacts& c) {
  out << (c.pcode ? "    P-code " : "    Code ") << AddressText(c.address) << " (offset "
      << HexText(static_cast<std::uint32_t>(c.offset)) << "): ";
  WriteTerminalSafe(out, c.name ? std::string_view(*c.name) : std::string_view("unnamed"));
  if (c.index) out << ", index " << *c.index;
  if (c.pcodeSize) out << ", " << *c.pcodeSize << (*c.pcodeSize == 1 ? " byte" : " bytes");
}

// Addresses after a text: " 00401000, 00401010".
void AddressesText(std::ostream& out, const std::vector<std::uint32_t>& addresses) {
  for (std::size_t i = 0; i < addresses.size(); ++i)
    out << (i == 0 ? " " : ", ") << AddressText(addresses[i]);
}

// "String 00401044 \"Hello\"", indented.
void StringText(std::ostream& out, std::string_view indent, const StringFacts& s) {
  out << indent << "String " << AddressText(s.address) << " \"";
  WriteTerminalSafe(out, s.text);
  out << "\"\n";
}

// "LIBRARY!FUNCTION": an import's or a Declare's target.
void TargetText(std::ostream& out, std::string_view library, std::string_view function) {
  WriteTerminalSafe(out, library);
  out.put('!');
  WriteTerminalSafe(out, function);
}

// A procedure's line with its end, then what its code does, a line each.
void ProcedureCodeText(std::ostream& out, const ProcedureCode& c) {
  constexpr std::string_view kIndent = "      ";
  CodeLineText(out, c.procedure);
  if (c.discovered) out << ", discovered";
  if (c.end) {
    out << ", end " << AddressText(*c.end);
  } else if (!c.procedure.pcode) {
    out << ", no end";
  }
  out.put('\n');
  for (const CallFacts& call : c.calls) {
    out << kIndent << "Calls " << CallKindName(call.kind) << ' ';
    if (call.kind == CallKind::kProcedure) {
      out << AddressText(call.address);
      if (call.name) {
        out << " (";
        WriteTerminalSafe(out, *call.name);
        out.put(')');
      }
    } else {
      TargetText(out, call.library, call.function);
    }
    out << " at";
    AddressesText(out, call.at);
    out.put('\n');
  }
  if (c.indirectCalls > 0) out << kIndent << "Indirect calls: " << c.indirectCalls << '\n';
  for (const StringFacts& s : c.strings) StringText(out, kIndent, s);
  if (!c.callers.empty()) {
    out << kIndent << "Called by";
    AddressesText(out, c.callers);
    out.put('\n');
  }
  TouchesText(out, kIndent, c.touches);
  ProblemsText(out, kIndent, c.problems);
}

// A P-code module's constant pool: its count, then each literal, Declare
// and import it holds.
void PoolText(std::ostream& out, const PoolFacts& pool) {
  constexpr std::string_view kIndent = "      ";
  out << "    Pool: " << pool.entries << (pool.entries == 1 ? " entry\n" : " entries\n");
  for (const StringFacts& s : pool.strings) StringText(out, kIndent, s);
  for (const DeclareFacts& d : pool.declares) {
    out << kIndent << "Declare ";
    TargetText(out, d.library, d.function);
    out.put('\n');
  }
  for (const CallFacts& i : pool.imports) {
    out << kIndent << "Import ";
    TargetText(out, i.library, i.function);
    out.put('\n');
  }
}

void ModuleText(std::ostream& out, const ModuleFacts& m, const ModuleCode* code = nullptr) {
  out << "  Module ";
  WriteTerminalSafe(out, m.name);
  out << " (" << ModuleKindName(m.kind) << "), " << m.procedureCount
      << (m.procedureCount == 1 ? " procedure" : " procedures");
  for (std::size_t i = 0; i < m.procedures.size(); ++i) {
    out << (i == 0 ? ": " : ", ");
    WriteTerminalSafe(out, m.procedures[i]);
  }
  out.put('\n');
  for (const ControlFacts& c : m.controls) {
    out << "    ";
    WriteTerminalSafe(out, c.name);
    out << " (";
    WriteTerminalSafe(out, c.type.empty() ? std::string_view("unknown type") : c.type);
    if (c.ocx && !c.ocx->empty()) {
      out << ", ";
      WriteTerminalSafe(out, *c.ocx);
    }
    out.put(')');
    for (std::size_t i = 0; i < c.handlers.size(); ++i) {
      out << (i == 0 ? ": " : ", ");
      WriteTerminalSafe(out, HandlerLabel(c.handlers[i]));
      out << " at " << HexText(static_cast<std::uint32_t>(c.handlers[i].offset));
    }
    out.put('\n');
  }
  if (code == nullptr) {
    for (const ProcedureFacts& c : m.code) {
      CodeLineText(out, c);
      out.put('\n');
    }
    return;
  }
  for (const ProcedureCode& c : code->code) ProcedureCodeText(out, c);
  if (code->pool) PoolText(out, *code->pool);
}

}  // namespace

void WriteProgramText(std::ostream& out, const ProgramDescription& p) {
  ProgramHeadText(out, p);
  for (const ModuleFacts& m : p.modules) ModuleText(out, m);
  ProblemsText(out, "  ", p.problems);
}

void WriteProgramText(std::ostream& out, const ProgramDescription& p, const ProgramCode& code) {
  ProgramHeadText(out, p);
  for (std::size_t i = 0; i < p.modules.size(); ++i)
    ModuleText(out, p.modules[i], &CodeOfModule(code, i));
  for (const ModuleGroupCode& g : code.groups) {
    out << "  Module group";
    for (std::size_t i = 0; i < g.modules.size(); ++i) {
      out << (i == 0 ? " " : ", ");
      if (g.modules[i] < p.modules.size()) WriteTerminalSafe(out, p.modules[g.modules[i]].name);
    }
    out.put('\n');
    for (const ProcedureCode& c : g.code) ProcedureCodeText(out, c);
  }
  if (!code.unplaced.empty()) {
    out << "  No module\n";
    for (const ProcedureCode& c : code.unplaced) ProcedureCodeText(out, c);
  }
  TouchesText(out, "  ", code.touches);
  ProblemsText(out, "  ", ProgramProblems(p, code));
}

void WriteProgramText(std::ostream& out, const ProgramReader& read) {
  bool begun = false;
  const ProgramDescription rest = read([&](const ProgramDescription& head, ModuleFacts& m) {
    if (!begun) ProgramHeadText(out, head);
    begun = true;
    ModuleText(out, m);
  });
  if (!begun) ProgramHeadText(out, rest);
  ProblemsText(out, "  ", rest.problems);
}

void WriteFormsText(std::ostream& out, const FormsDescription& forms) {
  out << "Forms: " << forms.forms.size() << '\n';
  for (const FormLayout& f : forms.forms) {
    out << "  ";
    WriteTerminalSafe(out, f.name);
    out << " (" << FormKindName(f.kind) << (f.mdiChild ? ", MDI child" : "") << ')';
    if (f.caption) {
      out << " \"";
      WriteTerminalSafe(out, *f.caption);
      out.put('"');
    }
    if (f.clientWidth && f.clientHeight)
      out << ", client " << *f.clientWidth << " x " << *f.clientHeight;
    out << ", " << f.controls.size() << (f.controls.size() == 1 ? " control\n" : " controls\n");
    for (const FormControl& c : f.controls) {
      out << "    ";
      WriteTerminalSafe(out, c.name);
      if (c.index) out << '(' << *c.index << ')';
      out << " (";
      WriteTerminalSafe(out, c.type.empty() ? std::string_view("unknown type") : c.type);
      out << ") in ";
      WriteTerminalSafe(out, c.parent);
      if (c.left && c.top) out << " at " << *c.left << ", " << *c.top;
      if (c.width && c.height) out << ", " << *c.width << " x " << *c.height;
      if (c.caption) {
        out << " \"";
        WriteTerminalSafe(out, *c.caption);
        out.put('"');
      }
      if (c.visible == false) out << ", hidden";
      if (c.enabled == false) out << ", disabled";
      out.put('\n');
    }
    ProblemsText(out, "    ", f.problems);
  }
  ProblemsText(out, "  ", forms.problems);
}

void WriteJsonRecord(std::ostream& out, std::string_view path, CollectingSink& run,
                     const Source& source, const AnalyzeOptions& options,
                     const JsonRecordOptions& record) {
  if (record.code) {
    // The run goes first and its tree is let go: the code reading then
    // takes memory the tree held rather than more (on a 13 MB program
    // 1,900 page faults fewer, a twentieth of the run).
    JsonText j(out);
    JsonHead(j, path, run);
    run.ClearResults();
    // The code is read against the whole description, so both are read
    // before the rest of the line is written.
    const ProgramDescription program = DescribeProgram(source, options, CodeReading::kLocate);
    const ProgramCode code = ReadCode(source, options, program);
    std::optional<FormsDescription> forms;
    if (record.forms) forms = ReadForms(source, options);
    JsonRecordRest(j, ProgramOf(program, code), FormsOf(forms ? &*forms : nullptr));
    j.Flush();
    return;
  }
  const ProgramReader readProgram = [&](const ModuleReader& each) {
    return DescribeProgram(source, options, CodeReading::kLocate, each);
  };
  const FormsReader readForms = [&](const auto& each) { return ReadForms(source, options, each); };
  const ProgramReader* program = record.deep ? &readProgram : nullptr;
  if (record.forms) {
    // Forms too are written as they are read: a file of many large forms
    // never needs them all at once.
    if (program) {
      WriteJsonLine(out, path, run, *program, readForms);
    } else {
      WriteJsonLine(out, path, run, nullptr, readForms);
    }
  } else if (program) {
    WriteJsonLine(out, path, run, *program, static_cast<const FormsDescription*>(nullptr));
  } else {
    WriteJsonLine(out, path, run);
  }
}

}  // namespace kovrel::formats
