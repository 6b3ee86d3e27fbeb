// The event tables of the intrinsic classes, the extender's slots and the
// standard DISPIDs: where VB's own library fixes an event's slot, the
// tables agree; the generated table agrees with the event-order table it
// was generated from, where that table is at hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "ControlClasses.h"
#include "ImageBuilder.h"

namespace kovrel {
namespace {

const ControlClass& ClassNamed(std::string_view name) {
  for (const ControlClass& cls : ControlClasses())
    if (cls.name == name) return cls;
  throw std::runtime_error("no class " + std::string(name));
}

std::string EventAt(std::string_view cls, std::size_t slot) {
  std::string name;
  return EventNameInto(&ClassNamed(cls), slot, name) ? name : "(" + name + ")";
}

TEST(ControlClassesTest, ContainersAndDataNameTheirOwnEvents) {
  struct Case {
    const char* cls;
    std::size_t slot;
    const char* event;
  };
  for (const Case& c : {
           Case{"UserControl", 7, "Resize"},
           Case{"UserControl", 2, "(Event 2)"},  // Form's LinkClose: no user-control event
           Case{"UserControl", 11, "(Event 11)"},
           Case{"UserControl", 31, "WriteProperties"},
           Case{"UserControl", 32, "ReadProperties"},
           Case{"UserControl", 33, "InitProperties"},
           Case{"UserControl", 43, "HitTest"},
           Case{"UserControl", 44, "(Event 44)"},
           Case{"PropertyPage", 31, "ApplyChanges"},
           Case{"PropertyPage", 32, "SelectionChanged"},
           Case{"PropertyPage", 33, "EditProperty"},
           Case{"UserDocument", 39, "Scroll"},
           Case{"UserDocument", 40, "(Event 40)"},
           Case{"Data", 0, "Error"},
           Case{"Data", 1, "Reposition"},
           Case{"Data", 2, "Validate"},
           Case{"OLE", 13, "Updated"},
           Case{"VBControlExtender", 9, "ObjectEvent"},
           Case{"Form", 14, "GotFocus"},
           Case{"Form", 22, "Paint"},
       })
    EXPECT_EQ(EventAt(c.cls, c.slot), c.event) << c.cls << " " << c.slot;
}

TEST(ControlClassesTest, MdiFormsHaveNoFocusKeyOrPaintEvents) {
  for (std::size_t slot = 0; slot < ClassNamed("Form").events.size(); ++slot) {
    const bool none = (slot >= 14 && slot <= 18) || slot == 22;
    EXPECT_EQ(EventAt("MDIForm", slot),
              none ? "(Event " + std::to_string(slot) + ")" : EventAt("Form", slot))
        << slot;
  }
}

// VB's library gives an intrinsic class's event DISPID 0x40000 + slot, but
// Initialize and Terminate their standard -6 and -7, which it puts at slots
// 23 and 24: wherever a class has them, they are there.
TEST(ControlClassesTest, InitializeAndTerminateSitWhereTheirDispidsPutThem) {
  std::size_t seen = 0;
  for (const ControlClass& cls : ControlClasses()) {
    if (cls.data1 == kClassClassData1) continue;  // a class module's own two events
    for (std::size_t slot = 0; slot < cls.events.size(); ++slot) {
      const std::string_view e = cls.events[slot].name;
      if (e == "Initialize") {
        EXPECT_EQ(slot, 23u) << cls.name;
        ++seen;
      }
      if (e == "Terminate") {
        EXPECT_EQ(slot, 24u) << cls.name;
        ++seen;
      }
    }
  }
  EXPECT_EQ(seen, 10u) << "Form, MDIForm, UserControl, PropertyPage, UserDocument";
}

TEST(ControlClassesTest, TheExtenderGuidIsItsOwnFamily) {
  fixture::Guid g = {0xD1, 0xBD, 0x4C, 0x16, 0x21, 0x73, 0xD1, 0x11,
                     0xA1, 0xE8, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x31};
  ASSERT_NE(ControlClassOf(g), nullptr);
  EXPECT_EQ(ControlClassOf(g)->name, "VBControlExtender");
  g[15] ^= 1;
  EXPECT_EQ(ControlClassOf(g), nullptr);
  EXPECT_EQ(ControlClassOf(fixture::IntrinsicGuid(0x33AD5012 | 1))->name, "UserControl");
}

TEST(ControlClassesTest, ExtenderSlotsAndStandardDispids) {
  const std::vector<std::string> vb6 = {"GotFocus", "LostFocus", "",         "",         "",
                                        "",         "DragDrop",  "DragOver", "Validate", ""};
  for (std::size_t slot = 0; slot < vb6.size(); ++slot) {
    EXPECT_EQ(ExtenderEvent(slot, kExtenderSlotsVb6), vb6[slot]) << slot;
    EXPECT_EQ(ExtenderEvent(slot, kExtenderSlotsVb5), slot < 8 ? vb6[slot] : "") << slot;
  }
  const std::vector<std::string> standard = {"Click", "DblClick",  "KeyDown",   "KeyPress",
                                             "KeyUp", "MouseDown", "MouseMove", "MouseUp"};
  for (std::int32_t d = -601 + 1; d > -608; --d)
    EXPECT_EQ(StandardDispidEvent(d), standard[static_cast<std::size_t>(-600 - d)]) << d;
  for (const std::int32_t d : {-599, -608, -609, 0, 1, 600, INT32_MIN, INT32_MAX})
    EXPECT_EQ(StandardDispidEvent(d), "") << d;
}

// Every row of the event-order table, when it is at hand, is in the
// generated table, and every event there comes from a row.
TEST(ControlClassesTest, AgreesWithTheEventOrderTable) {
  namespace fs = std::filesystem;
  const char* shared = std::getenv("KOVREL_SHARED");
  const fs::path table =
      (shared != nullptr ? fs::path(shared) : fs::path(KOVREL_SOURCE_DIR) / "../shared") /
      "vb-events.tsv";
  std::ifstream in(table);
  if (!in) GTEST_SKIP() << "no " << table;
  std::size_t rows = 0;
  std::map<std::string, std::size_t> named;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (std::exchange(header, false)) continue;
    std::istringstream fields(line);
    std::string cls, data1, slot, event, checked;
    std::getline(fields, cls, '\t');
    std::getline(fields, data1, '\t');
    std::getline(fields, slot, '\t');
    std::getline(fields, event, '\t');
    ++rows;
    const ControlClass& c = ClassNamed(cls);
    if (data1 != "-") {
      EXPECT_EQ(c.data1, std::stoul(data1, nullptr, 16)) << cls;
    }
    const std::size_t s = std::stoul(slot);
    ASSERT_LT(s, c.events.size()) << cls;
    EXPECT_EQ(c.events[s].name, event == "-" ? "" : event) << cls << " " << s;
    if (event != "-") ++named[cls];
  }
  EXPECT_GT(rows, 400u);
  for (const ControlClass& c : ControlClasses()) {
    std::size_t events = 0;
    for (const EventName& e : c.events) events += e.name.empty() ? 0u : 1u;
    EXPECT_EQ(events, named[std::string(c.name)]) << c.name;
  }
}

}  // namespace
}  // namespace kovrel
