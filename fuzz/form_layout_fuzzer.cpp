// libFuzzer target: the form-layout reader. An input that starts with "MZ"
// is a whole file, read through ReadForms (the form table, the objects'
// GUIDs, each layout); any other input is one layout's bytes, decoded as a
// form table entry would hand them over. Aborts when the result breaks a
// rule it keeps whatever the bytes hold:
// - nothing throws out, and ReadForms leaves no descriptor open;
// - every text is valid UTF-8 and no problem is empty;
// - each control's parent is its form or a control before it;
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

namespace {

constexpr std::size_t kMaxItems = 20000;

void Text(std::string_view text, const char* what) {
  Check(IsValidUtf8(text), what, text);
}

void CheckProperties(const std::vector<kovrel::FormProperty>& properties) {
  for (const kovrel::FormProperty& p : properties) {
    Text(p.name, "property name");
    Check(!p.name.empty(), "property without a name");
    Text(p.text, "property text");
    for (const std::string& item : p.items) Text(item, "list item");
  }
}

void CheckForm(const kovrel::FormLayout& f) {
  Text(f.name, "form name");
  if (f.caption) Text(*f.caption, "form caption");
  if (f.font) Text(f.font->name, "font name");
  CheckProperties(f.properties);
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
    CheckProperties(c.properties);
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
