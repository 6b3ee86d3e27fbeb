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

// Where the writers' code goes. What a hot path calls at every string and
// number is kept inline however many callers it has; what is better called
// than copied into each of them is kept out of line; and what it calls only
// now and then is kept out of line as rare, so the hot path stays small.
#if defined(__GNUC__)
#define KOVREL_INLINE [[gnu::always_inline]] inline
#define KOVREL_NOINLINE [[gnu::noinline]]
#define KOVREL_RARE [[gnu::noinline, gnu::cold]]
#elif defined(_MSC_VER)
#define KOVREL_INLINE __forceinline
#define KOVREL_NOINLINE __declspec(noinline)
#define KOVREL_RARE __declspec(noinline)
#else
#define KOVREL_INLINE inline
#define KOVREL_NOINLINE
#define KOVREL_RARE
#endif

// The bytes of a short text (fewer than eight) as one word, each byte at
// least once: overlapping loads instead of a copy of variable length.
std::uint64_t ShortWord(const char* p, std::size_t size) {
  if (size >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + size - 4, 4);
    return first | std::uint64_t{last} << 32;
  }
  if (size == 0) return 0x4141414141414141;  // plain letters
  const auto at = [p](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(p[i])}; };
  const std::uint64_t three = at(0) | at(size / 2) << 8 | at(size - 1) << 16;
  return three | three << 24 | three << 48;
}

// True when every byte of the word is printable ASCII other than a quote
// or a backslash, so JSON takes it as it is.
bool IsPlainWord(std::uint64_t v) {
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
  return ((v | control | del | quote | backslash) & kHighs) == 0;
}

// The same for a text. Nearly every string is plain, and the test runs
// eight bytes at a time: it is most of a run's output.
bool IsPlain(std::string_view text) {
  const std::size_t size = text.size();
  if (size < 8) return IsPlainWord(ShortWord(text.data(), size));
  std::uint64_t v;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::memcpy(&v, text.data() + i, sizeof v);
    if (!IsPlainWord(v)) return false;
  }
  // The last word again, overlapping, for the bytes after the whole words.
  std::memcpy(&v, text.data() + size - 8, sizeof v);
  return IsPlainWord(v);
}

// Texts up to this long (a name, a type, an event) are tested and copied
// as at most four words that overlap, with no call and no loop.
constexpr std::size_t kShortText = 32;

// The word of a text at a byte offset.
KOVREL_INLINE std::uint64_t WordAt(const char* p, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// IsPlain for a text of at most kShortText bytes: under eight bytes, one
// word of them; else the words at 0 and 8 and the last 16 bytes', which
// overlap them.
KOVREL_INLINE bool IsPlainShort(std::string_view text) {
  const char* p = text.data();
  const std::size_t size = text.size();
  if (size < 8) return IsPlainWord(ShortWord(p, size));
  if (!IsPlainWord(WordAt(p, 0)) || !IsPlainWord(WordAt(p, size - 8))) return false;
  return size <= 16 || (IsPlainWord(WordAt(p, 8)) && IsPlainWord(WordAt(p, size - 16)));
}

// Copies exactly the bytes of a text of at most kShortText bytes; returns
// where the next byte goes.
KOVREL_INLINE char* PutShort(char* to, std::string_view text) {
  const char* p = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    // The same words as IsPlainShort, each stored where it was read.
    const std::uint64_t first = WordAt(p, 0), last = WordAt(p, size - 8);
    if (size > 16) {
      const std::uint64_t second = WordAt(p, 8), third = WordAt(p, size - 16);
      std::memcpy(to + 8, &second, 8);
      std::memcpy(to + size - 16, &third, 8);
    }
    std::memcpy(to, &first, 8);
    std::memcpy(to + size - 8, &last, 8);
  } else if (size >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + size - 4, 4);
    std::memcpy(to, &first, 4);
    std::memcpy(to + size - 4, &last, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = p[i];
  }
  return to + size;
}

// Whether a text goes in with PutQuoted.
KOVREL_INLINE bool IsShortPlain(std::string_view text) {
  return text.size() <= kShortText && (text.empty() || IsPlainShort(text));
}

// A short plain text in quotes.
KOVREL_INLINE char* PutQuoted(char* to, std::string_view text) {
  *to = '"';
  to = PutShort(to + 1, text);
  *to = '"';
  return to + 1;
}

// The eight uppercase hex digits of v as the bytes of a word, the most
// significant digit in the lowest byte.
std::uint64_t HexDigits(std::uint32_t v) {
  // One nibble to a byte, the least significant in the lowest byte.
  std::uint64_t x = v;
  x = (x | x << 16) & 0x0000FFFF0000FFFF;
  x = (x | x << 8) & 0x00FF00FF00FF00FF;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0F;
  // Bytes reversed: the most significant nibble lowest.
  x = (x & 0x00000000FFFFFFFF) << 32 | x >> 32;
  x = (x & 0x0000FFFF0000FFFF) << 16 | (x >> 16 & 0x0000FFFF0000FFFF);
  x = (x & 0x00FF00FF00FF00FF) << 8 | (x >> 8 & 0x00FF00FF00FF00FF);
  // 0-9 to '0'-'9', 10-15 to 'A'-'F': no byte carries into the next.
  const std::uint64_t letters = ((x + 0x0606060606060606) >> 4) & 0x0101010101010101;
  return x + 0x3030303030303030 + letters * 7;
}

// Writers into a piece of the JSON buffer whose room is already known
// (JsonText::Room): each returns where the next byte goes.
template <std::size_t N>
char* PutRaw(char* to, const char (&literal)[N]) {
  std::memcpy(to, literal, N - 1);
  return to + N - 1;
}

// Room for any integer's digits and sign.
constexpr std::size_t kNumberRoom = 24;

// Any integer: one function the conversion is all inlined into. A form's
// positions and sizes, most numbers of a run, have two to five digits,
// which go in two at a time, from the last.
KOVREL_NOINLINE char* PutAnyInt(char* to, long long value) {
  if (value < 10 || value >= 100000) return std::to_chars(to, to + kNumberRoom, value).ptr;
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819"
      "2021222324252627282930313233343536373839"
      "4041424344454647484950515253545556575859"
      "6061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto v = static_cast<std::uint32_t>(value);
  const int digits = v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : 5;
  char* at = to + digits;
  while (v >= 100) {
    at -= 2;
    std::memcpy(at, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(at - 2, kPairs + 2 * v, 2);
  } else {
    at[-1] = static_cast<char>('0' + v);
  }
  return to + digits;
}

KOVREL_INLINE char* PutInt(char* to, long long value) {
  // Most numbers are one digit: a node's image, a small count.
  if (value >= 0 && value < 10) {
    *to = static_cast<char>('0' + value);
    return to + 1;
  }
  return PutAnyInt(to, value);
}

// Uppercase hex digits of a number, at least minDigits of them. Eight bytes
// are written whatever the number, so the room must hold eight.
char* PutHex(char* to, std::uint32_t v, int minDigits) {
  const int n = std::clamp(
      (std::numeric_limits<std::uint32_t>::digits - std::countl_zero(v) + 3) / 4, minDigits, 8);
  if (n == 0) return to;
  // All eight digits at once, the first in the lowest byte; the last n go out.
  std::uint64_t digits = HexDigits(v) >> (8 * (8 - n));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, &digits, sizeof digits);
  } else {
    for (int i = 0; i < n; ++i, digits >>= 8) to[i] = static_cast<char>(digits & 0xFF);
  }
  return to + n;
}

template <typename T>
char* PutIntOrNull(char* to, const std::optional<T>& value) {
  return value ? PutInt(to, *value) : PutRaw(to, "null");
}

// JSON put together in a buffer of its own and written out whenever it is
// full: a large program has hundreds of thousands of strings, and a stream
// or string call per token would cost more than reading them.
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

  KOVREL_INLINE JsonText& Raw(std::string_view raw) {
    if (raw.size() > kSize - used_) return Long(raw);
    std::memcpy(buffer_.get() + used_, raw.data(), raw.size());
    used_ += raw.size();
    return *this;
  }
  /// A literal: its length is known here, so the copy is a few moves.
  template <std::size_t N>
  JsonText& Raw(const char (&literal)[N]) {
    return Raw(std::string_view(literal, N - 1));
  }
  KOVREL_INLINE JsonText& Str(std::string_view value) {
    if (!IsPlain(value) || value.size() + 2 > kSize - used_) return Escaped(value);
    char* to = buffer_.get() + used_;
    *to = '"';
    if (!value.empty()) std::memcpy(to + 1, value.data(), value.size());
    to[value.size() + 1] = '"';
    used_ += value.size() + 2;
    return *this;
  }
  KOVREL_INLINE JsonText& Int(long long value) {
    Commit(PutInt(Room(kNumberRoom), value));
    return *this;
  }
  /// Uppercase hex digits of a number, at least minDigits of them.
  JsonText& Hex(std::uint32_t v, int minDigits) {
    Commit(PutHex(Room(kNumberRoom), v, minDigits));
    return *this;
  }
  /// Where at most size bytes (no more than a buffer's worth) may be
  /// written straight in, with the Put writers, one check for a whole
  /// piece; Commit then takes up to where the writing ended.
  KOVREL_INLINE char* Room(std::size_t size) {
    if (size > kSize - used_) Flush();
    return buffer_.get() + used_;
  }
  void Commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }
  /// A number as NumberText writes it; a whole one needs no string.
  JsonText& Number(double value) {
    if (IsWholeNumber(value)) return Int(static_cast<long long>(value));
    return Raw(NumberText(value));
  }
  KOVREL_INLINE JsonText& Bool(bool value) { return value ? Raw("true") : Raw("false"); }
  template <typename T>
  KOVREL_INLINE JsonText& IntOrNull(const std::optional<T>& value) {
    return value ? Int(*value) : Raw("null");
  }
  KOVREL_INLINE JsonText& BoolOrNull(const std::optional<bool>& value) {
    return value ? Bool(*value) : Raw("null");
  }
  KOVREL_INLINE JsonText& StrOrNull(const std::optional<std::string>& value) {
    return value ? Str(*value) : Raw("null");
  }
  /// A text that is none when empty.
  KOVREL_INLINE JsonText& TextOrNull(std::string_view text) {
    return text.empty() ? Raw("null") : Str(text);
  }
  /// Room, as Room gives it, for a piece of up to extra bytes besides the
  /// given texts in quotes (PutQuoted), when each is short and plain;
  /// nullptr, and nothing done, for a text to be written with Str instead.
  template <typename... Texts>
  KOVREL_INLINE char* ShortRoom(std::size_t extra, const Texts&... texts) {
    if (!(IsShortPlain(texts) && ...)) return nullptr;
    return Room(extra + (std::string_view(texts).size() + ... + 0) + 2 * sizeof...(texts));
  }

 private:
  // Small enough to stay in the cache, large enough that writes are few.
  static constexpr std::size_t kSize = 64 * 1024;

  // What does not fit: the buffer goes out first, and a piece larger than
  // the buffer goes straight after it.
  KOVREL_RARE JsonText& Long(std::string_view raw) {
    Flush();
    if (raw.size() >= kSize) {
      out_.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    } else {
      std::memcpy(buffer_.get(), raw.data(), raw.size());
      used_ = raw.size();
    }
    return *this;
  }

  // A string that needs escapes, or does not fit what is left.
  KOVREL_RARE JsonText& Escaped(std::string_view value) {
    if (!IsPlain(value)) {
      return Raw(
          nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return Raw("\"").Raw(value).Raw("\"");
  }

  std::ostream& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// A program's code is tens of thousands of these: all but the name go in
// as one piece. The entry is left open when closed is false, for the code
// reading's facts to follow.
KOVREL_INLINE void JsonCodeEntry(JsonText& j, const ProcedureFacts& c, bool comma, bool closed) {
  constexpr std::size_t kRoom = 128;
  char* to = c.name ? j.ShortRoom(kRoom, *c.name) : j.Room(kRoom);
  if (to != nullptr) {
    if (comma) *to++ = ',';
    to = PutRaw(to, "{\"name\":");
    to = c.name ? PutQuoted(to, *c.name) : PutRaw(to, "null");
  } else {
    if (comma) j.Raw(",");
    j.Raw("{\"name\":").Str(*c.name);
    to = j.Room(kRoom);
  }
  to = PutIntOrNull(PutRaw(to, ",\"index\":"), c.index);
  to = PutHex(PutRaw(to, ",\"address\":\""), c.address, 8);
  // The offset as HexText writes it.
  to = PutHex(PutRaw(to, "\",\"offset\":\""), static_cast<std::uint32_t>(c.offset), 2);
  to = PutIntOrNull(PutRaw(to, "\",\"pcodeSize\":"), c.pcodeSize);
  if (closed) to = PutRaw(to, "}");
  j.Commit(to);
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
  j.Commit(PutRaw(PutHex(PutRaw(j.Room(16), "\""), address, 8), "\""));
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
    j.Str(HexText(static_cast<std::uint32_t>(*p.subMain)));
  } else {
    j.Raw("null");
  }
  j.Raw(",\"subMainAddress\":");
  if (p.subMainAddress) {
    j.Str(AddressText(*p.subMainAddress));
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
    // Names, types and events are short: each control's head and each
    // handler go in as one piece.
    if (char* to = c.ocx ? nullptr : j.ShortRoom(32, c.name, c.type)) {
      to = PutQuoted(PutRaw(to, "{\"name\":"), c.name);
      to = PutRaw(to, ",\"type\":");
      to = c.type.empty() ? PutRaw(to, "null") : PutQuoted(to, c.type);
      j.Commit(PutRaw(to, ",\"handlers\":"));
    } else {
      j.Raw("{\"name\":").Str(c.name).Raw(",\"type\":").TextOrNull(c.type);
      // A class from an OCX file names it; the program's own has none.
      if (c.ocx) j.Raw(",\"ocx\":").TextOrNull(*c.ocx);
      j.Raw(",\"handlers\":");
    }
    JsonArray(j, c.handlers, [&](const HandlerFacts& h) {
      if (h.dispid) {
        // An ActiveX control's event: an unnamed one by its slot.
        j.Raw("{\"event\":");
        if (h.named) {
          j.Str(h.event);
        } else {
          j.Raw("null,\"slot\":").Int(h.slot);
        }
        j.Raw(",\"dispid\":")
            .Int(*h.dispid)
            .Raw(",\"offset\":")
            .Str(HexText(static_cast<std::uint32_t>(h.offset)));
        j.Raw("}");
        return;
      }
      char* to = j.ShortRoom(40, h.event);
      if (to != nullptr) {
        to = PutQuoted(PutRaw(to, "{\"event\":"), h.event);
      } else {
        j.Raw("{\"event\":").Str(h.event);
        to = j.Room(32);
      }
      // The offset as HexText writes it.
      to = PutRaw(to, ",\"offset\":\"");
      j.Commit(PutRaw(PutHex(to, static_cast<std::uint32_t>(h.offset), 2), "\"}"));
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
    // Names, type and position: one piece when the names are short.
    if (char* to = j.ShortRoom(64, c.name, c.type, c.parent)) {
      to = PutQuoted(PutRaw(to, "{\"name\":"), c.name);
      to = PutIntOrNull(PutRaw(to, ",\"index\":"), c.index);
      to = PutRaw(to, ",\"type\":");
      to = c.type.empty() ? PutRaw(to, "null") : PutQuoted(to, c.type);
      j.Commit(PutQuoted(PutRaw(to, ",\"parent\":"), c.parent));
    } else {
      j.Raw("{\"name\":").Str(c.name).Raw(",\"index\":").IntOrNull(c.index);
      j.Raw(",\"type\":").TextOrNull(c.type).Raw(",\"parent\":").Str(c.parent);
    }
    char* to = PutIntOrNull(PutRaw(j.Room(128), ",\"left\":"), c.left);
    to = PutIntOrNull(PutRaw(to, ",\"top\":"), c.top);
    to = PutIntOrNull(PutRaw(to, ",\"width\":"), c.width);
    j.Commit(PutIntOrNull(PutRaw(to, ",\"height\":"), c.height));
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
  std::uint64_t digits = HexDigits(address);
  std::string text(8, '0');
  for (char& c : text) {
    c = static_cast<char>(digits & 0xFF);
    digits >>= 8;
  }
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
void JsonRecord(std::ostream& out, std::string_view path, const CollectingSink& run,
                const std::function<void(JsonText&)>& program,
                const std::function<void(JsonText&)>& forms) {
  JsonText j(out);
  JsonHead(j, path, run);
  if (program) {
    j.Raw(",\"program\":");
    program(j);
  }
  if (forms) {
    j.Raw(",\"forms\":[");
    forms(j);
  }
  j.Raw(",\"format\":").Int(kJsonFormat).Raw("}\n");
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
  if (!c.touches.empty()) {
    out << kIndent << "Touches: ";
    for (std::size_t i = 0; i < c.touches.size(); ++i) {
      if (i > 0) out << ", ";
      WriteTerminalSafe(out, c.touches[i]);
    }
    out.put('\n');
  }
  for (const std::string& problem : c.problems) {
    out << kIndent << "Problem: ";
    WriteTerminalSafe(out, problem);
    out.put('\n');
  }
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

void ProgramProblemsText(std::ostream& out, const ProgramDescription& p) {
  for (const std::string& problem : p.problems) {
    out << "  Problem: ";
    WriteTerminalSafe(out, problem);
    out.put('\n');
  }
}

}  // namespace

void WriteProgramText(std::ostream& out, const ProgramDescription& p) {
  ProgramHeadText(out, p);
  for (const ModuleFacts& m : p.modules) ModuleText(out, m);
  ProgramProblemsText(out, p);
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
  if (!code.touches.empty()) {
    out << "  Touches: ";
    for (std::size_t i = 0; i < code.touches.size(); ++i) {
      if (i > 0) out << ", ";
      WriteTerminalSafe(out, code.touches[i]);
    }
    out.put('\n');
  }
  for (const std::string& problem : ProgramProblems(p, code)) {
    out << "  Problem: ";
    WriteTerminalSafe(out, problem);
    out.put('\n');
  }
}

void WriteProgramText(std::ostream& out, const ProgramReader& read) {
  bool begun = false;
  const ProgramDescription rest = read([&](const ProgramDescription& head, ModuleFacts& m) {
    if (!begun) ProgramHeadText(out, head);
    begun = true;
    ModuleText(out, m);
  });
  if (!begun) ProgramHeadText(out, rest);
  ProgramProblemsText(out, rest);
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
    for (const std::string& problem : f.problems) {
      out << "    Problem: ";
      WriteTerminalSafe(out, problem);
      out.put('\n');
    }
  }
  for (const std::string& problem : forms.problems) {
    out << "  Problem: ";
    WriteTerminalSafe(out, problem);
    out.put('\n');
  }
}

void WriteJsonRecord(std::ostream& out, std::string_view path, const CollectingSink& run,
                     const Source& source, const AnalyzeOptions& options,
                     const JsonRecordOptions& record) {
  if (record.code) {
    // The code is read against the whole description, so both are read
    // before the line is written.
    const ProgramDescription program = DescribeProgram(source, options, CodeReading::kLocate);
    const ProgramCode code = ReadCode(source, options, program);
    std::optional<FormsDescription> forms;
    if (record.forms) forms = ReadForms(source, options);
    WriteJsonLine(out, path, run, program, code, forms ? &*forms : nullptr);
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
