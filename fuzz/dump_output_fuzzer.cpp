// libFuzzer target: kovrel-dump's two output formats over a recorded run
// whose path, log lines, captions and property lines are arbitrary bytes,
// raw or decoded from the ANSI code page as the engine does for names.
// Aborts unless:
// - the text has no raw control byte (C0, DEL, C1), is valid UTF-8, has one
//   line per log line, node and property line, and each line unescapes back
//   to exactly the bytes recorded;
// - the JSON is one line of valid UTF-8 that parses, with the recorded tree's
//   shape, and carries every valid UTF-8 string unchanged;
// - the same holds of a code reading's texts (names, call targets, literals,
//   categories, problems) in the JSON, and in the text block and the
//   listing no raw control byte is written and each line is one line.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Utf8.h"
#include "kovrel/Code.h"
#include "kovrel/Engine.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/ListingOutput.h"

namespace {

using kovrel::formats::CollectingSink;
using kovrel::formats::NodeView;

// A broken rule ends the process with abort, which libFuzzer records as a crash along with the
// input. The detail is a view with no terminating zero, so it is printed by its length, and the
// text that broke the rule may itself hold raw bytes.
void Check(bool ok, const char* rule, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "output broke a rule: %s [%.*s]\n", rule, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The flag is read before the bytes, and at most 300 bytes follow. Undecoded text may be invalid
// UTF-8, which the writers have to cope with. Reading in another order would give every saved
// input a new meaning.
std::string Text(FuzzedDataProvider& in) {
  const bool decoded = in.ConsumeBool();
  const std::string raw = in.ConsumeRandomLengthString(300);
  return decoded ? kovrel::DecodeAnsi(raw) : raw;
}

// The property list is attached even when no line follows, so a node with an empty list is covered
// too. A node that gets no image here is the one CheckText expects to end in "[no icon]".
void AddLines(FuzzedDataProvider& in, CollectingSink& sink, kovrel::ResultNode node) {
  sink.AttachPropertyList(node);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) sink.AddProperty(node, Text(in));
  if (in.ConsumeBool()) sink.SetNodeImage(node, in.ConsumeIntegralInRange(0, 10));
}

// Undoes the text format's escapes: "\\" and "\xNN".
std::string Unescape(std::string_view s) {
  // The reverse has to be exact, since CheckText compares its result byte for byte with what was
  // recorded. Anything after a backslash other than the two known forms aborts instead of being
  // passed through.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else {
      // Both digits must exist before they are read. For "\x0a" at i = 0 the last digit is at
      // index 3, so a size of 4 is the least that passes.
      Check(i + 3 < s.size() && s[i + 1] == 'x', "stray backslash", s);
      const auto hex = [&](char c) {
        // Upper-case digits are refused, which holds the writer to one spelling of each byte.
        // After this check a character up to '9' can only be a digit.
        Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "bad \\x escape", s);
        return c <= '9' ? c - '0' : c - 'a' + 10;
      };
      // "\x1f" gives 1 * 16 + 15 = 31. The step of 3 and the loop's own increment together pass
      // the four characters of the escape.
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
    }
  }
  return out;
}

// Checks the bytes of the whole output first, then replays the recorded run against its lines: the
// log in order, then the tree with each node before its properties and those before its children.
void CheckText(const CollectingSink& run) {
  std::ostringstream os;
  kovrel::formats::WriteText(os, run);
  const std::string out = os.str();
  Check(IsValidUtf8(out), "text not UTF-8");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(out[i]);
    // The newline is allowed only because it ends a line. One inside a caption that went out
    // unescaped would get past this test, but shift the lines compared below.
    Check(!(b < 0x20 && b != '\n') && b != 0x7F, "raw control byte in text");
    // U+0080 to U+009F are written in UTF-8 as C2 80 to C2 9F, so C2 followed by a byte below A0
    // is a C1 control, while C2 A0 is already an ordinary character.
    Check(!(b == 0xC2 && i + 1 < out.size() && static_cast<std::uint8_t>(out[i + 1]) < 0xA0),
          "raw C1 control in text");
  }

  // The views point into out, which must stay unchanged until the last line is compared.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t nl = out.find('\n', at);
    Check(nl != std::string::npos, "text without final newline");
    lines.emplace_back(out.data() + at, nl - at);
    at = nl + 1;
  }
  std::size_t k = 0;
  // The log loop and the tree walk draw from the same counter, so a line too many or too few in
  // one part shows up as a mismatch in the next or in the final count.
  const auto next = [&]() -> std::string_view {
    Check(k < lines.size(), "text has too few lines");
    return lines[k++];
  };
  for (const std::string& line : run.log())
    Check(Unescape(next()) == line, "log line changed", line);
  // The lambda is handed itself as self, because it cannot name itself to recurse into the
  // children.
  const auto node = [&](const auto& self, const NodeView& n, std::size_t depth) -> void {
    std::string_view l = next();
    const std::string indent(2 * depth, ' ');
    Check(l.starts_with(indent), "node indent", l);
    // Only the expected width is removed. Spaces that belong to the caption stay in l and are
    // compared with it.
    l.remove_prefix(indent.size());
    const std::string suffix =
        n.image() >= 0 ? "  [icon " + std::to_string(n.image()) + "]" : std::string("  [no icon]");
    // The suffix is matched at the end of the line, so a caption that itself contains "  [icon 3]"
    // still comes back whole.
    Check(l.ends_with(suffix), "node suffix", l);
    l.remove_suffix(suffix.size());
    Check(Unescape(l) == n.caption(), "caption changed", l);
    n.forEachProperty([&](std::string_view p) {
      std::string_view pl = next();
      // A node at depth 1 is indented by 2 and its properties by 6, while its children at depth 2
      // are indented by 4.
      const std::string pindent(2 * depth + 4, ' ');
      Check(pl.starts_with(pindent), "property indent", pl);
      pl.remove_prefix(pindent.size());
      Check(Unescape(pl) == p, "property changed", pl);
    });
    for (const NodeView& c : n.children()) self(self, c, depth + 1);
  };
  for (const NodeView& top : run.topLevel()) node(node, top, 0);
  Check(k == lines.size(), "text has extra lines");
}

void SameText(const nlohmann::json& j, std::string_view original, const char* what) {
  Check(j.is_string(), what);
  // Invalid UTF-8 cannot appear unchanged in JSON, so for such a text only the presence of a
  // string is required.
  if (IsValidUtf8(original)) Check(j.get<std::string>() == original, what, original);
}

void CheckJsonNode(const nlohmann::json& j, const NodeView& n) {
  SameText(j.at("caption"), n.caption(), "caption");
  Check(j.at("image") == n.image() && j.at("expanded") == n.expanded(), "node fields");
  const auto& props = j.at("properties");
  // The counts are compared first, so a missing or extra entry is reported as a broken rule and
  // not as an exception from at().
  Check(props.size() == n.propertyCount(), "property count");
  std::size_t i = 0;
  n.forEachProperty([&](std::string_view p) { SameText(props.at(i++), p, "property"); });
  const auto& children = j.at("children");
  Check(children.size() == n.childCount(), "child count");
  for (std::size_t c = 0; c < n.childCount(); ++c) CheckJsonNode(children.at(c), n.child(c));
}

// A line of JSON the writer gave, which must be UTF-8, one line and parse;
// what names it in the rule it broke.
nlohmann::json ParsedLine(const std::string& out, std::string_view what) {
  const std::string name(what);
  Check(IsValidUtf8(out), (name + " not UTF-8").c_str());
  // The first newline must be the last character. For empty output both sides are npos and this
  // passes; the parser then rejects the empty text.
  Check(out.find('\n') == out.size() - 1, (name + " is not one line").c_str());
  try {
    return nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    Check(false, (name + " does not parse").c_str(), e.what());
  }
  // Not reached in practice, as the failed Check above aborts, but Check is not declared as never
  // returning.
  return {};
}

void CheckJson(std::string_view path, const CollectingSink& run) {
  std::ostringstream os;
  kovrel::formats::WriteJsonLine(os, path, run);
  const nlohmann::json doc = ParsedLine(os.str(), "JSON");
  SameText(doc.at("path"), path, "path");
  // The at() calls also prove that the keys exist. doc is const, and operator[] on a const json
  // must not be given a missing key.
  Check(doc.at("log").size() == run.log().size(), "log length");
  for (std::size_t i = 0; i < run.log().size(); ++i)
    SameText(doc["log"][i], run.log()[i], "log line");
  const auto tops = run.topLevel();
  Check(doc.at("tree").size() == tops.size(), "top-level count");
  for (std::size_t i = 0; i < tops.size(); ++i) CheckJsonNode(doc["tree"][i], tops[i]);
  Check(doc.at("format") == kovrel::formats::kJsonFormat, "format version");
}

// A code reading of one module whose texts are arbitrary, and a listing
// of its procedure whose texts and annotations are too.
void CheckCode(FuzzedDataProvider& in) {
  kovrel::ProgramDescription program;
  program.modules.emplace_back().name = Text(in);
  kovrel::ProgramCode code;
  // c refers into two vectors, so neither may grow after this line. The name is always set here,
  // which lets the check below dereference it.
  kovrel::ProcedureCode& c = code.modules.emplace_back().code.emplace_back();
  c.procedure.name = Text(in);
  c.procedure.address = in.ConsumeIntegral<std::uint32_t>();
  // The end is drawn without regard to the address, so it may also lie before it.
  if (in.ConsumeBool()) c.end = in.ConsumeIntegral<std::uint32_t>();
  c.discovered = in.ConsumeBool();
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    kovrel::CallFacts& call = c.calls.emplace_back();
    // The range has to stay within CallKind's values; the checks below choose the expected fields
    // by this kind.
    call.kind = static_cast<kovrel::CallKind>(in.ConsumeIntegralInRange(0, 2));
    call.library = Text(in);
    call.function = Text(in);
    if (in.ConsumeBool()) call.name = Text(in);
    call.at = {in.ConsumeIntegral<std::uint32_t>()};
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    c.strings.push_back({Text(in), in.ConsumeIntegral<std::uint32_t>()});
  // Exactly one entry each, so that at(0) below has something to find.
  c.touches = {Text(in)};
  c.problems = {Text(in)};
  code.problems = {Text(in)};

  std::ostringstream json;
  kovrel::formats::WriteJsonLine(json, "x", CollectingSink(), program, code, nullptr);
  const nlohmann::json doc = ParsedLine(json.str(), "code JSON");
  const nlohmann::json& entry = doc.at("program").at("modules").at(0).at("code").at(0);
  SameText(entry.at("name"), *c.procedure.name, "procedure name");
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    const nlohmann::json& call = entry.at("calls").at(i);
    if (c.calls[i].kind == kovrel::CallKind::kProcedure) {
      // Only a callee that was given a name is compared; an unnamed one is left unchecked.
      if (c.calls[i].name) SameText(call.at("name"), *c.calls[i].name, "callee");
    } else {
      SameText(call.at("library"), c.calls[i].library, "library");
      SameText(call.at("function"), c.calls[i].function, "function");
    }
  }
  for (std::size_t i = 0; i < c.strings.size(); ++i)
    SameText(entry.at("strings").at(i).at("text"), c.strings[i].text, "literal");
  SameText(entry.at("touches").at(0), c.touches[0], "touches");
  SameText(entry.at("problems").at(0), c.problems[0], "procedure problem");

  kovrel::Listing listing;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    kovrel::ListingLine& line = listing.lines.emplace_back();
    line.kind = static_cast<kovrel::ListingLine::Kind>(in.ConsumeIntegralInRange(0, 2));
    line.length = in.ConsumeIntegralInRange<std::uint8_t>(0, 16);
    line.text = Text(in);
    line.annotation = Text(in);
  }
  // The program text and the listings go into one stream, so a single pass over the bytes covers
  // both writers.
  std::ostringstream text;
  kovrel::formats::WriteProgramText(text, program, code);
  for (const kovrel::formats::NamedProcedure& p : kovrel::formats::NameProcedures(program, code))
    kovrel::formats::WriteListing(text, p, listing);
  const std::string written = text.str();
  Check(IsValidUtf8(written), "code text not UTF-8");
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(written[i]);
    Check(!(b < 0x20 && b != '\n') && b != 0x7F, "raw control byte in code text");
    Check(
        !(b == 0xC2 && i + 1 < written.size() && static_cast<std::uint8_t>(written[i + 1]) < 0xA0),
        "raw C1 control in code text");
  }
  const std::string lines = kovrel::formats::ListingLinesText(listing, 0, listing.lines.size());
  // A newline left raw in a text or annotation would make the count exceed the number of lines; an
  // empty listing must give none.
  Check(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) ==
            listing.lines.size(),
        "a listing line is not one line");
}

}  // namespace

// One provider feeds the path, the run and then the code reading, in that order. Once the data
// runs out it yields empty strings and the lowest number of each range, so even an empty input
// goes through the three checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = in.ConsumeRandomLengthString(100);
  CollectingSink sink;
  sink.LogLine("");
  sink.ClearResults();
  sink.ClearPropertyView();
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) {
    const std::string line = Text(in);
    if (!line.empty()) sink.LogLine(line);  // an empty one would empty the log
  }
  // Without a root the tree stays empty, which both formats must handle as well.
  if (in.ConsumeBool()) {
    const kovrel::ResultNode root = sink.AddRootNode(Text(in));
    AddLines(in, sink, root);
    for (int m = in.ConsumeIntegralInRange(0, 3); m > 0; --m) {
      const kovrel::ResultNode module = sink.AddChildNode(root, Text(in));
      AddLines(in, sink, module);
      // These are the deepest nodes, at depth 2 below root and module, so the recursive checks see
      // three levels.
      for (int c = in.ConsumeIntegralInRange(0, 3); c > 0; --c)
        AddLines(in, sink, sink.AddChildNode(module, Text(in)));
    }
    if (in.ConsumeBool()) sink.ExpandNode(root);
  }
  CheckText(sink);
  CheckJson(path, sink);
  CheckCode(in);
  return 0;
}
