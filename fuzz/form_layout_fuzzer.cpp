// libFuzzer target: the form-layout reader. An input that starts with "MZ"
// is a whole file, read through ReadForms (the form table, the objects'
// GUIDs, each layout) and ReadProjectFacts (the project's records, the
// version and icon resources, the imports); any other input is one layout's bytes, decoded as a
// form table entry would hand them over. Aborts when the result breaks a
// rule it keeps whatever the bytes hold:
// - nothing throws out, and ReadForms leaves no descriptor open;
// - every text is valid UTF-8 and no problem is empty;
// - each control's parent is its form or a control before it;
// - every value's bytes lie inside the layout: a picture's record holds its
//   u32 and that many bytes, a list's its count and items exactly, a text's
//   as many bytes as the text was read from;
// - a layout gives no more blocks than it has room for (ten bytes each), and
//   each block takes one item of the budget; a file gives no more than the
//   budget allows, the limit's problem last.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Utf8.h"
#include "kovrel/Forms.h"
#include "kovrel/Project.h"

namespace {

constexpr std::size_t kMaxItems = 20000;

void Text(std::string_view text, const char* what) {
  Check(IsValidUtf8(text), what, text);
}

std::uint32_t Le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

void CheckBytes(const kovrel::FormLayout& f, const kovrel::FormProperty& p) {
  using K = kovrel::FormProperty::Kind;
  if (p.kind != K::kPicture && p.kind != K::kList && p.bytes.size == 0) return;
  const std::span<const std::uint8_t> b = f.BytesOf(p.bytes);
  Check(b.size() == p.bytes.size && (p.bytes.size > 0 || p.kind == K::kText),
        "value bytes outside the layout", std::string(p.name));
  if (p.kind == K::kPicture) {
    Check(b.size() >= 4 && Le(b, 0, 4) + std::size_t{4} == b.size(), "picture record length",
          std::string(p.name));
  } else if (p.kind == K::kList) {
    std::size_t at = 2;
    const std::uint32_t count = Le(b, 0, 2);
    if (count > 0) at += 2;
    for (std::uint32_t i = 0; i < count; ++i) at += 2 + Le(b, at, 2);
    Check(at == b.size() && count == p.items.size(), "list record length", std::string(p.name));
  }
}

void CheckProperties(const kovrel::FormLayout& f,
                     const std::vector<kovrel::FormProperty>& properties) {
  for (const kovrel::FormProperty& p : properties) {
    Text(p.name, "property name");
    Check(!p.name.empty(), "property without a name");
    Text(p.text, "property text");
    for (const std::string& item : p.items) Text(item, "list item");
    CheckBytes(f, p);
  }
}

void CheckForm(const kovrel::FormLayout& f) {
  Text(f.name, "form name");
  if (f.caption) Text(*f.caption, "form caption");
  if (f.font) Text(f.font->name, "font name");
  CheckProperties(f, f.properties);
  Check(f.BytesOf(f.captionBytes).size() == f.captionBytes.size, "caption bytes outside");
  for (const std::string& p : f.problems) {
    Text(p, "form problem");
    Check(!p.empty(), "empty problem");
  }
  std::set<std::string> seen = {f.name};
  for (const kovrel::FormControl& c : f.controls) {
    Text(c.name, "control name");
    Text(c.type, "control type");
    Check(seen.contains(c.parent), "parent neither the form nor an earlier control", c.parent);
    if (c.caption) Text(*c.caption, "control caption");
    if (c.font) Text(c.font->name, "font name");
    CheckProperties(f, c.properties);
    Check(f.BytesOf(c.captionBytes).size() == c.captionBytes.size, "caption bytes outside");
    seen.insert(c.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
    const std::string& path = InputAsFile(data, size);
    const int lowest = LowestFreeDescriptor();
    kovrel::FormsDescription d;
    try {
      d = kovrel::ReadForms(path, kovrel::AnalyzeOptions{.maxNodes = kMaxItems});
    } catch (...) {
      Broken("an exception left ReadForms");
    }
    Check(LowestFreeDescriptor() == lowest, "descriptor leaked");
    std::size_t blocks = 0;
    for (const kovrel::FormLayout& f : d.forms) {
      CheckForm(f);
      blocks += 1 + f.controls.size();
    }
    Check(blocks <= kMaxItems, "more blocks than the budget");
    kovrel::ProjectFileFacts facts;
    try {
      facts = kovrel::ReadProjectFacts(kovrel::Source::Path(path));
    } catch (...) {
      Broken("an exception left ReadProjectFacts");
    }
    Check(LowestFreeDescriptor() == lowest, "descriptor leaked by the project facts");
    for (const std::string& p : facts.problems) {
      Text(p, "project problem");
      Check(!p.empty(), "empty problem");
    }
    for (const kovrel::ObjectAttributes& o : facts.objects) Text(o.name, "object name");
    if (facts.title) Text(*facts.title, "title");
    if (facts.startup) Text(*facts.startup, "startup");
    if (facts.buildPath) Text(*facts.buildPath, "project path");
    if (facts.version)
      for (const auto& [key, value] : facts.version->strings) {
        Text(key, "version key");
        Text(value, "version text");
      }
    Check(facts.icon.empty() == facts.iconImages.empty(),
          "an icon without images or images without one");
    static const std::string limit = "more than " + std::to_string(kMaxItems) +
                                     " forms, controls and menus; the rest is left out";
    for (std::size_t i = 0; i < d.problems.size(); ++i) {
      Text(d.problems[i], "problem");
      Check(!d.problems[i].empty(), "empty problem");
      Check(d.problems[i] != limit || i + 1 == d.problems.size(), "problem after the limit's");
    }
    return 0;
  }

  kovrel::LayoutBudget budget;
  budget.itemsLeft = kMaxItems;
  kovrel::FormLayout f;
  try {
    f = kovrel::DecodeFormLayout(std::span<const std::uint8_t>(data, size), 0x1000, "F", budget);
  } catch (...) {
    Broken("an exception left DecodeFormLayout");
  }
  CheckForm(f);
  Check(f.controls.size() * 10 <= size, "more blocks than the layout has room for");
  // Decoded into the value the previous input left, it must come out the same.
  static kovrel::FormLayout reused;
  kovrel::LayoutBudget again;
  again.itemsLeft = kMaxItems;
  try {
    kovrel::DecodeFormLayout(std::span<const std::uint8_t>(data, size), 0x1000, "F", again, reused);
  } catch (...) {
    Broken("an exception left DecodeFormLayout");
  }
  Check(reused == f, "a layout decoded into a used value differs from a fresh one");
  Check(again.itemsLeft == budget.itemsLeft, "a used value changed the budget");
  // Each block taken counts once: the root, the controls kept, and at most
  // one more whose length ended the walk.
  const std::size_t taken = kMaxItems - budget.itemsLeft;
  Check(taken >= f.controls.size() && taken <= f.controls.size() + 2, "budget not counted");
  return 0;
}
