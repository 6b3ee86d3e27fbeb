#include "kovrel/formats/FrmWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <vector>

#include "kovrel/formats/DumpOutput.h"

namespace kovrel::formats {
namespace {

using Kind = FormProperty::Kind;

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : AnsiBytes(text)) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

std::string BoolText(bool value) {
  return value ? "-1  'True" : "0   'False";
}

// The Menu Editor's shortcut list, in the order a menu stores its entry:
// Ctrl+A..Ctrl+Z, then F1..F12.
std::optional<std::string> ShortcutText(double value) {
  const auto v = static_cast<int>(value);
  if (v >= 1 && v <= 26) return std::string("^") + static_cast<char>('A' + v - 1);
  if (v >= 27 && v <= 38) return "{F" + std::to_string(v - 26) + "}";
  return std::nullopt;
}

bool IsMultiLine(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

struct Line {
  std::string name;
  std::string value;  // empty for the font, which is written as a block
  /// With a .frx: the record the value is, written there when the line is;
  /// the line then names it as "X.frx":OFFSET, or $"X.frx":OFFSET for a
  /// text framed by a u32 length.
  std::optional<std::vector<std::uint8_t>> record = std::nullopt;
  bool dollar = false;
};

// Longest text, quotes doubled, the IDE keeps in a .frm line, and shortest
// it keeps in the .frx; between them its choice is not known.
constexpr std::size_t kLongestInline = 130;
constexpr std::size_t kShortestInFrx = 134;

std::vector<std::uint8_t> Record(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

void PutU32(std::vector<std::uint8_t>& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The record of a form whose Icon was set to None: an empty picture.
const std::vector<std::uint8_t> kNoIcon = {0x08, 0, 0, 0, 0x6C, 0x74, 0, 0, 0, 0, 0, 0};

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

class Writer {
 public:
  Writer(std::ostream& out, const FormLayout& form) : out_(out), form_(form) {}
  Writer(std::ostream& out, const FormLayout& form, std::string_view frxName,
         std::vector<std::uint8_t>& frx)
      : out_(out), form_(form), frxName_(frxName), frx_(&frx) {}

  std::vector<std::string> LeftOut() const { return {skipped_.begin(), skipped_.end()}; }

  void Run() {
    out_ << "VERSION 5.00\r\n";
    out_ << "Begin VB." << FormKindName(form_.kind) << ' ' << AnsiBytes(form_.name) << " \r\n";
    std::vector<Line> lines = Lines(form_.name, form_.properties, std::nullopt);
    if (form_.caption)
      Text(lines, form_.name, "Caption", *form_.caption, form_.BytesOf(form_.captionBytes));
    if (frx_ && form_.iconNone) lines.push_back({"Icon", {}, kNoIcon});
    for (const auto& [name, value] :
         {std::pair{"ClientLeft", form_.clientLeft}, std::pair{"ClientTop", form_.clientTop},
          std::pair{"ClientWidth", form_.clientWidth},
          std::pair{"ClientHeight", form_.clientHeight}})
      if (value) lines.push_back({name, std::to_string(*value)});
    // The IDE writes a form's scale size (an MDI form has none), which
    // follows from its client size.
    const ScaleFacts scale = form_.scale.value_or(ScaleFacts{});
    if (form_.clientWidth && form_.clientHeight && form_.kind != FormKind::kMdiForm) {
      if (const auto x = UnitsOf(*form_.clientWidth, scale, false, true)) {
        lines.push_back({"ScaleWidth", NumberText(*x)});
        lines.push_back(
            {"ScaleHeight", NumberText(*UnitsOf(*form_.clientHeight, scale, true, true))});
      }
    }
    scales_.emplace(form_.name, scale);
    for (const FormControl& c : form_.controls)
      if (c.scale) scales_.emplace(c.name, *c.scale);
    if (form_.mdiChild) lines.push_back({"MDIChild", BoolText(true)});
    WriteBlock(lines, form_.font, 1);
    // Children follow their parent in the layout; a stack of open blocks
    // closes each as soon as a control names another parent.
    std::vector<std::string> open = {form_.name};
    for (const FormControl& c : form_.controls) {
      while (open.size() > 1 && open.back() != c.parent) {
        open.pop_back();
        Indent(open.size());
        out_ << "End\r\n";
      }
      Indent(open.size());
      out_ << "Begin " << (c.activeX ? "" : "VB.") << AnsiBytes(c.type.empty() ? "Unknown" : c.type)
           << ' ' << AnsiBytes(c.name) << " \r\n";
      if (c.type.empty()) skipped_.insert(c.name + " (type not known)");
      if (c.activeX) skipped_.insert(c.name + " (Object reference of " + c.type + ")");
      std::vector<Line> own = Lines(c.name, c.properties, c.index);
      for (const auto& [name, value] : {std::pair{"Left", c.left}, std::pair{"Top", c.top},
                                        std::pair{"Width", c.width}, std::pair{"Height", c.height}})
        if (value) own.push_back({name, std::to_string(*value)});
      if (c.caption) {
        const bool text = c.type == "TextBox" || c.type == "ComboBox";
        const auto bytes = form_.BytesOf(c.captionBytes);
        if (frx_ && c.type == "TextBox" && !c.caption->empty() && MultiLine(c)) {
          // A multi-line box's text always goes to the .frx, behind a u8
          // length, or FF and a u16 one.
          const std::string raw = bytes.empty() ? AnsiBytes(*c.caption) : std::string();
          const std::span<const std::uint8_t> body =
              bytes.empty()
                  ? std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())
                  : bytes;
          std::vector<std::uint8_t> record;
          if (body.size() < 0xFF) {
            record.push_back(static_cast<std::uint8_t>(body.size()));
          } else {
            record = {0xFF, static_cast<std::uint8_t>(body.size()),
                      static_cast<std::uint8_t>(body.size() >> 8)};
          }
          record.insert(record.end(), body.begin(), body.end());
          own.push_back({"Text", {}, std::move(record)});
        } else {
          Text(own, c.name, text ? "Text" : "Caption", *c.caption, bytes);
        }
      }
      // True is the default the IDE leaves out.
      if (c.visible == false) own.push_back({"Visible", BoolText(false)});
      if (c.enabled == false) own.push_back({"Enabled", BoolText(false)});
      if (c.type == "Line") InParentUnits(own, c);
      WriteBlock(own, c.font, open.size() + 1);
      if (!c.complete) skipped_.insert(c.name + " (properties after an unknown one)");
      open.push_back(c.name);
    }
    while (open.size() > 1) {
      open.pop_back();
      Indent(open.size());
      out_ << "End\r\n";
    }
    out_ << "End\r\n";
    out_ << "Attribute VB_Name = " << Quoted(form_.name) << "\r\n";
    if (form_.kind == FormKind::kForm || form_.kind == FormKind::kMdiForm) {
      out_ << "Attribute VB_GlobalNameSpace = False\r\n"
              "Attribute VB_Creatable = False\r\n"
              "Attribute VB_PredeclaredId = True\r\n"
              "Attribute VB_Exposed = False\r\n";
    }
    WriteNote("not exported", skipped_);
    WriteNote("written in the .frm", uncertain_);
  }

 private:
  // A comment line naming the items after the label; none when there are
  // none.
  void WriteNote(std::string_view label, const std::set<std::string>& items) {
    if (items.empty()) return;
    out_ << "' kovrel: " << label << ":";
    bool first = true;
    for (const std::string& s : items) {
      out_ << (first ? " " : "; ") << AnsiBytes(s);
      first = false;
    }
    out_ << "\r\n";
  }

  // A length (or, with origin, a coordinate) in twips in the units of a
  // scale; none where the units are not fixed (pixels depend on the screen).
  static std::optional<double> UnitsOf(double twips, const ScaleFacts& s, bool vertical,
                                       bool length) {
    switch (s.mode) {
      case 0: {
        const double per = vertical ? s.twipsPerUnitY : s.twipsPerUnitX;
        if (per == 0 || !std::isfinite(per)) return std::nullopt;
        return twips / per + (length ? 0 : (vertical ? s.top : s.left));
      }
      case 1: return twips;
      case 2: return twips / 20;
      case 4: return twips / (vertical ? 240 : 120);
      case 5: return twips / 1440;
      case 6: return twips / (1440 / 25.4);
      case 7: return twips / (1440 / 2.54);
      default: return std::nullopt;
    }
  }

  // A Line's ends are kept in twips; the .frm has them in its container's units.
  void InParentUnits(std::vector<Line>& lines, const FormControl& c) {
    const auto it = scales_.find(c.parent);
    const ScaleFacts scale = it != scales_.end() ? it->second : ScaleFacts{};
    for (Line& line : lines) {
      const bool vertical = line.name == "Y1" || line.name == "Y2";
      if (!vertical && line.name != "X1" && line.name != "X2") continue;
      const double twips = std::strtod(line.value.c_str(), nullptr);
      if (const auto units = UnitsOf(twips, scale, vertical, false)) {
        // The .frm keeps a Single; a value beyond its range stays a double.
        const bool single = std::fabs(*units) <= std::numeric_limits<float>::max();
        line.value = NumberText(single ? static_cast<double>(static_cast<float>(*units)) : *units);
      } else {
        skipped_.insert(c.name + "." + line.name + " (in pixels)");
        line.name.clear();
      }
    }
    std::erase_if(lines, [](const Line& l) { return l.name.empty(); });
  }

  void Indent(std::size_t level) {
    for (std::size_t i = 0; i < level; ++i) out_ << "   ";
  }

  std::vector<Line> Lines(const std::string& owner, const std::vector<FormProperty>& properties,
                          std::optional<std::int32_t> index) {
    std::vector<Line> lines;
    if (index) lines.push_back({"Index", std::to_string(*index)});
    for (const FormProperty& p : properties) {
      const std::string name(p.name);
      switch (p.kind) {
        case Kind::kNumber:
          if (name == "Shortcut") {
            if (const auto text = ShortcutText(p.number)) {
              lines.push_back({name, *text});
            } else {
              skipped_.insert(owner + ".Shortcut");
            }
          } else {
            lines.push_back({name, NumberText(p.number)});
          }
          break;
        case Kind::kBool: lines.push_back({name, BoolText(p.number != 0)}); break;
        case Kind::kColor: lines.push_back({name, ColorText(p.number)}); break;
        case Kind::kText: Text(lines, owner, name, p.text, form_.BytesOf(p.bytes)); break;
        case Kind::kList:
          if (frx_ && !form_.BytesOf(p.bytes).empty()) {
            lines.push_back({name, {}, Record(form_.BytesOf(p.bytes))});
          } else if (!p.items.empty()) {
            skipped_.insert(owner + "." + name);
          }
          break;
        case Kind::kPicture:
          if (frx_ && !form_.BytesOf(p.bytes).empty()) {
            lines.push_back({name, {}, Record(form_.BytesOf(p.bytes))});
          } else {
            skipped_.insert(owner + "." + name);
          }
          break;
        case Kind::kState: skipped_.insert(owner + "." + name); break;
      }
    }
    return lines;
  }

  static bool MultiLine(const FormControl& c) {
    for (const FormProperty& p : c.properties)
      if (p.name == "MultiLine") return p.number != 0;
    return false;
  }

  // bytes: the text as the file keeps it, where the layout noted them.
  void Text(std::vector<Line>& lines, const std::string& owner, const std::string& name,
            const std::string& text, std::span<const std::uint8_t> bytes) {
    std::string quoted = Quoted(text);
    const std::size_t length = quoted.size() - 2;
    if (frx_ && (IsMultiLine(text) || length >= kShortestInFrx)) {
      // The IDE keeps such texts in the .frx, behind a u32 length.
      const std::string raw = bytes.empty() ? AnsiBytes(text) : std::string();
      std::vector<std::uint8_t> record;
      PutU32(record, bytes.empty() ? raw.size() : bytes.size());
      if (bytes.empty()) {
        record.insert(record.end(), raw.begin(), raw.end());
      } else {
        record.insert(record.end(), bytes.begin(), bytes.end());
      }
      lines.push_back({name, {}, std::move(record), true});
    } else if (IsMultiLine(text)) {
      // The IDE keeps such texts in the .frx, which is not written.
      skipped_.insert(owner + "." + name);
    } else {
      if (frx_ && length > kLongestInline)
        uncertain_.insert(owner + "." + name + " (" + std::to_string(length) +
                          " characters: whether the IDE keeps it in the .frx is not known)");
      lines.push_back({name, std::move(quoted)});
    }
  }

  void WriteBlock(std::vector<Line>& lines, const std::optional<FontFacts>& font,
                  std::size_t level) {
    if (font) lines.push_back({"Font", {}});
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return LessIgnoringCase(a.name, b.name); });
    for (const Line& line : lines) {
      if (line.value.empty() && line.name == "Font") {
        WriteFont(*font, level);
        continue;
      }
      if (line.record) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "%04zX", frx_->size());
        frx_->insert(frx_->end(), line.record->begin(), line.record->end());
        WriteLine(line.name, (line.dollar ? "$\"" : "\"") + AnsiBytes(frxName_) + "\":" + offset,
                  level);
        continue;
      }
      WriteLine(line.name, line.value, level);
    }
  }

  void WriteLine(std::string_view name, std::string_view value, std::size_t level) {
    Indent(level);
    out_ << name;
    for (std::size_t i = name.size(); i < 16; ++i) out_.put(' ');
    out_ << "=   " << value << "\r\n";
  }

  void WriteFont(const FontFacts& f, std::size_t level) {
    Indent(level);
    out_ << "BeginProperty Font \r\n";
    WriteLine("Name", Quoted(f.name), level + 1);
    WriteLine("Size", NumberText(f.size), level + 1);
    WriteLine("Charset", std::to_string(f.charset), level + 1);
    WriteLine("Weight", std::to_string(f.weight), level + 1);
    WriteLine("Underline", BoolText(f.underline), level + 1);
    WriteLine("Italic", BoolText(f.italic), level + 1);
    WriteLine("Strikethrough", BoolText(f.strikethrough), level + 1);
    Indent(level);
    out_ << "EndProperty\r\n";
  }

  std::ostream& out_;
  const FormLayout& form_;
  std::string frxName_;
  std::vector<std::uint8_t>* frx_ = nullptr;
  std::set<std::string> skipped_;
  std::set<std::string> uncertain_;
  std::map<std::string, ScaleFacts> scales_;
};

}  // namespace

// The engine gives texts as UTF-8 decoded from Windows-1252; the IDE reads
// the bytes as they were, so each character goes back to its byte. One that
// no byte stands for (from a UTF-16 Tag) becomes '?'.
std::string AnsiBytes(std::string_view text) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0 && i + 3 < text.size()) {
      cp = (b & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 |
           (text[i + 3] & 0x3Fu);
      n = 4;
    } else if (b >= 0xE0 && i + 2 < text.size()) {
      cp = (b & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      n = 3;
    } else if (b >= 0xC0 && i + 1 < text.size()) {
      cp = (b & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    const auto* hit = std::find(std::begin(kHigh), std::end(kHigh), static_cast<char16_t>(cp));
    out.push_back(hit != std::end(kHigh) && cp <= 0xFFFF
                      ? static_cast<char>(0x80 + (hit - std::begin(kHigh)))
                      : '?');
  }
  return out;
}

bool IsWholeNumber(double value) {
  return std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15;
}

std::string NumberText(double value) {
  if (IsWholeNumber(value)) return std::to_string(static_cast<long long>(value));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.7g", value);
  return buffer;
}

std::string ColorText(double value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "&H%08X&",
                static_cast<unsigned>(static_cast<std::uint32_t>(value)));
  return buffer;
}

void WriteFrm(std::ostream& out, const FormLayout& form) {
  Writer(out, form).Run();
}

std::vector<std::string> WriteFrm(std::ostream& out, const FormLayout& form,
                                  std::string_view frxName, std::vector<std::uint8_t>& frx) {
  Writer writer(out, form, frxName, frx);
  writer.Run();
  return writer.LeftOut();
}

std::string SafeFileStem(std::string_view name, std::string_view fallback) {
  std::string stem;
  for (const char c : name) {
    const bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    stem.push_back(safe ? c : '_');
  }
  if (stem.empty()) stem = fallback;
  // Names Windows keeps for its devices, whatever the extension.
  std::string upper = stem;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static constexpr std::string_view kReserved[] = {"CON", "PRN", "AUX", "NUL"};
  bool reserved =
      std::find(std::begin(kReserved), std::end(kReserved), upper) != std::end(kReserved);
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9')
    reserved = true;
  if (reserved) stem += '_';
  return stem;
}

std::string UniqueFileName(std::set<std::string>& taken, const std::string& stem,
                           std::string_view ext) {
  std::string file = stem + std::string(ext);
  for (int n = 2; taken.contains(file); ++n)
    file = stem + "_" + std::to_string(n) + std::string(ext);
  taken.insert(file);
  return file;
}

std::string FrmFileName(const FormLayout& form) {
  const std::string name = SafeFileStem(form.name, "Form");
  switch (form.kind) {
    case FormKind::kUserControl: return name + ".ctl";
    case FormKind::kPropertyPage: return name + ".pag";
    default: return name + ".frm";
  }
}

std::string_view FrxExtension(FormKind kind) {
  switch (kind) {
    case FormKind::kUserControl: return ".ctx";
    case FormKind::kPropertyPage: return ".pgx";
    default: return ".frx";
  }
}

namespace {

bool WriteFile(const std::filesystem::path& path, std::string_view bytes, std::ostream& err) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (stream) stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.close();
  if (!stream) {
    err << "kovrel-dump: cannot write " << TerminalSafe(path.string()) << ": "
        << std::strerror(errno != 0 ? errno : EIO) << '\n';
    return false;
  }
  return true;
}

}  // namespace

bool MakeExportFolder(const std::string& dir, std::ostream& err) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err << "kovrel-dump: cannot make folder '" << TerminalSafe(dir) << "': " << ec.message()
        << '\n';
    return false;
  }
  return true;
}

bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool force,
                  std::ostream& err) {
  std::error_code ec;
  if (!force && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    err << "kovrel-dump: " << TerminalSafe(path.string()) << " exists; --force replaces it\n";
    return false;
  }
  return WriteFile(path, bytes, err);
}

bool ExportForms(const FormsDescription& forms, const std::string& dir, bool force,
                 std::ostream& err, ExportReport* report) {
  namespace fs = std::filesystem;
  if (!MakeExportFolder(dir, err)) return false;
  bool ok = true;
  std::set<std::string> written;
  for (const FormLayout& form : forms.forms) {
    // Two forms whose names differ only where names were made safe keep
    // both files.
    const std::string named = FrmFileName(form);
    const std::string file = UniqueFileName(written, named.substr(0, named.size() - 4),
                                            std::string_view(named).substr(named.size() - 4));
    const std::string frxFile =
        file.substr(0, file.size() - 4) + std::string(FrxExtension(form.kind));
    std::ostringstream frm;
    std::vector<std::uint8_t> frx;
    std::vector<std::string> leftOut = WriteFrm(frm, form, frxFile, frx);
    if (!WriteNewFile(fs::path(dir) / file, frm.view(), force, err)) {
      ok = false;
      continue;
    }
    if (report) report->files.push_back({file, std::move(leftOut)});
    if (frx.empty()) continue;
    if (!WriteNewFile(fs::path(dir) / frxFile,
                      std::string_view(reinterpret_cast<const char*>(frx.data()), frx.size()),
                      force, err)) {
      ok = false;
      continue;
    }
    if (report) report->files.push_back({frxFile, {}});
  }
  return ok;
}

}  // namespace kovrel::formats
