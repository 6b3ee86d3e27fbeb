/*
 * Rebuilds a Visual Basic project from what was read out of a compiled program: source skeletons,
 * form files, the .vbp and a report of what could not be recovered. ProjectFiles runs a
 * ProjectBuilder once, which first picks all object file names, then writes each object, then the
 * .vbp from the lines gathered on the way, and last the report from the notes. PictureFiles
 * extracts images separately. Both return files in memory, and WriteExportFiles puts such a list
 * on disk.
 */
#include "kovrel/formats/ProjectWriter.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/FrmWriter.h"

namespace kovrel::formats {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// What VB passes each event of the intrinsic controls and the extender; a
// control array's handlers take "Index As Integer" first.
// clang-format off
constexpr std::pair<std::string_view, std::string_view> kEventParameters[] = {
    {"Activate", ""}, {"Change", ""}, {"Click", ""}, {"DblClick", ""}, {"Deactivate", ""},
    {"DragDrop", "Source As Control, X As Single, Y As Single"},
    {"DragOver", "Source As Control, X As Single, Y As Single, State As Integer"},
    {"GotFocus", ""}, {"Initialize", ""}, {"InitProperties", ""},
    {"KeyDown", "KeyCode As Integer, Shift As Integer"}, {"KeyPress", "KeyAscii As Integer"},
    {"KeyUp", "KeyCode As Integer, Shift As Integer"}, {"Load", ""}, {"LostFocus", ""},
    {"MouseDown", "Button As Integer, Shift As Integer, X As Single, Y As Single"},
    {"MouseMove", "Button As Integer, Shift As Integer, X As Single, Y As Single"},
    {"MouseUp", "Button As Integer, Shift As Integer, X As Single, Y As Single"},
    {"OLECompleteDrag", "Effect As Long"},
    {"OLEDragDrop", "Data As DataObject, Effect As Long, Button As Integer, Shift As Integer, "
                    "X As Single, Y As Single"},
    {"OLEDragOver", "Data As DataObject, Effect As Long, Button As Integer, Shift As Integer, "
                    "X As Single, Y As Single, State As Integer"},
    {"OLEGiveFeedback", "Effect As Long, DefaultCursors As Boolean"},
    {"OLESetData", "Data As DataObject, DataFormat As Integer"},
    {"OLEStartDrag", "Data As DataObject, AllowedEffects As Long"},
    {"Paint", ""}, {"QueryUnload", "Cancel As Integer, UnloadMode As Integer"},
    {"ReadProperties", "PropBag As PropertyBag"}, {"Resize", ""}, {"Scroll", ""},
    {"Terminate", ""}, {"Timer", ""}, {"Unload", "Cancel As Integer"},
    {"Validate", "Cancel As Boolean"}, {"WriteProperties", "PropBag As PropertyBag"},
};
// clang-format on

std::optional<std::string_view> ParametersOf(std::string_view event) {
  // No value means the event is unknown, while an empty text means it is known to take nothing;
  // callers must keep the two apart. The match is case-sensitive.
  for (const auto& [name, parameters] : kEventParameters)
    if (name == event) return parameters;
  return std::nullopt;
}

// Decides whether a DLL entry name can stand as a VB name without an Alias. ASCII letters, digits
// and underscores pass, but a letter must come first, so _lopen fails.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

std::string Quote(std::string_view bytes) {
  // Basic writes a quote inside a literal as two: a"b becomes "a""b". Nothing else is changed, so
  // a line break in the input would stay in the output.
  std::string out = "\"";
  for (const char c : bytes) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

// The code page a locale's ANSI texts use.
const char* CodePageOf(std::uint32_t lcid) {
  // A locale's low 10 bits are the language and the next 6 the sublanguage. 0x0409 gives language
  // 9, which has no case and takes the default.
  const std::uint32_t language = lcid & 0x3FF;
  const std::uint32_t sub = (lcid >> 10) & 0x3F;
  switch (language) {
    // Chinese needs the sublanguage as well: 0x0804 gives 2 and the simplified page, 0x0404 gives
    // 1 and the traditional one.
    case 0x04: return sub == 2 || sub == 4 ? "CP936" : "CP950";
    case 0x11: return "CP932";
    case 0x12: return "CP949";
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23: return "CP1251";
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x1A:
    case 0x1B:
    case 0x24: return "CP1250";
    case 0x08: return "CP1253";
    case 0x1F: return "CP1254";
    case 0x0D: return "CP1255";
    case 0x01: return "CP1256";
    case 0x25:
    case 0x26:
    case 0x27: return "CP1257";
    case 0x2A: return "CP1258";
    case 0x1E: return "CP874";
    default: return "CP1252";
  }
}

// UTF-8 text in a code page; a character it has no bytes for becomes '?'.
std::string InCodePage(std::string_view text, const char* codePage) {
  iconv_t cd = iconv_open(codePage, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return AnsiBytes(text);
  std::string out;
  // Characters are converted one at a time so that a failure costs that character alone and the
  // text after it still comes through.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the UTF-8 sequence: 0xC3 starts one of 2 bytes, 0xE2 one
    // of 3. At the end of the text substr clips a cut sequence, which iconv then refuses.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::string one(text.substr(i, n));
    i += n;
    char buffer[8];
    char* in = one.data();
    std::size_t inLeft = one.size();
    char* to = buffer;
    std::size_t outLeft = sizeof buffer;
    if (iconv(cd, &in, &inLeft, &to, &outLeft) == static_cast<std::size_t>(-1)) {
      out.push_back('?');
      // Puts the converter back in its initial state, so the failed character does not affect the
      // next.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(buffer, static_cast<std::size_t>(to - buffer));
    }
  }
  iconv_close(cd);
  return out;
}

// The images of an .ico file's entries; empty when it is none.
std::vector<std::span<const std::uint8_t>> IcoImages(std::span<const std::uint8_t> ico) {
  // The spans point into ico and copy nothing, so its bytes must outlive the result.
  std::vector<std::span<const std::uint8_t>> images;
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return {};
  const std::size_t n = ico[4] | ico[5] << 8;
  // The whole directory must be there before any entry is read: a 6-byte header and 16 bytes an
  // entry, so two entries need 38 bytes.
  if (ico.size() < 6 + 16 * n) return {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    // The top byte is widened to unsigned before the shift; as a promoted int, a value from 0x80
    // up would be shifted into the sign bit.
    const std::uint32_t size =
        e[8] | e[9] << 8 | e[10] << 16 | static_cast<std::uint32_t>(e[11]) << 24;
    const std::uint32_t at =
        e[12] | e[13] << 8 | e[14] << 16 | static_cast<std::uint32_t>(e[15]) << 24;
    // Comparing with what is left after the offset avoids a sum that could wrap in 32 bits. One
    // bad entry rejects the whole icon, not just that image.
    if (at > ico.size() || size > ico.size() - at) return {};
    images.push_back(ico.subspan(at, size));
  }
  return images;
}

const FormProperty* PropertyNamed(const std::vector<FormProperty>& properties,
                                  std::string_view name) {
  for (const FormProperty& p : properties)
    if (p.name == name) return &p;
  return nullptr;
}

// The .vbp line's key and the file's extension of each kind of object.
std::pair<std::string_view, std::string_view> LineOf(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::kModule: return {"Module", ".bas"};
    case ModuleKind::kClass: return {"Class", ".cls"};
    case ModuleKind::kForm:
    case ModuleKind::kMdiForm: return {"Form", ".frm"};
    case ModuleKind::kUserControl: return {"UserControl", ".ctl"};
    case ModuleKind::kPropertyPage: return {"PropertyPage", ".pag"};
    case ModuleKind::kUserDocument: return {"UserDocument", ".dob"};
    case ModuleKind::kDesigner: return {"Designer", ".dsr"};
  }
  // Reached only by a value outside the enumeration, since the switch covers the listed kinds.
  return {"Class", ".cls"};
}

// One module on its way to a file, with the name already settled. The pointers are borrowed from
// the sources, and form stays null when no layout carries the module's name.
struct ObjectFile {
  const ModuleFacts* module;
  const FormLayout* form = nullptr;
  std::string file;
  std::string key;  // the .vbp line's key
};

// Good for one Run: the methods add to shared members, and Run moves the files out at the end. It
// keeps a reference to the sources, which must outlive it.
class ProjectBuilder {
 public:
  explicit ProjectBuilder(const ProjectSources& s) : s_(s) {}

  std::vector<ExportFile> Run() {
    const ProgramDescription& p = s_.program;
    std::map<std::string, const FormLayout*> forms;
    // emplace keeps the first layout when two share a name, and modules find theirs by exact name.
    for (const FormLayout& f : s_.forms.forms) forms.emplace(f.name, &f);
    // The project file and the report are reserved first, so a module whose name would lead to the
    // same file name has to take another.
    std::set<std::string> taken = {ProjectFileName(p), "export-report.txt"};
    const auto unique = [&taken](const std::string& stem, std::string_view ext) {
      return UniqueFileName(taken, stem, ext);
    };
    std::vector<ObjectFile> objects;
    for (const ModuleFacts& m : p.modules) {
      ObjectFile o{&m, nullptr, {}, {}};
      const std::string stem = SafeFileStem(m.name, "Object");
      const auto& [key, ext] = LineOf(m.kind);
      o.key = key;
      o.file = unique(stem, ext);
      if (const auto it = forms.find(m.name); it != forms.end()) o.form = it->second;
      objects.push_back(o);
    }
    // The Declares go to the first standard module, or one of their own.
    const auto firstModule = std::find_if(objects.begin(), objects.end(), [](const ObjectFile& o) {
      return o.module->kind == ModuleKind::kModule;
    });
    // Set before any object is written, because WriteObject compares module addresses with it to
    // know where the Declares belong. The objects point at the same elements of p.modules, so that
    // comparison holds.
    declaresIn_ = firstModule != objects.end() ? firstModule->module : nullptr;
    std::string declaresFile;
    if (!declaresIn_ && !p.declares.empty()) {
      // The made-up module name must differ from the program's own: with modDeclares in use it
      // becomes modDeclares2, then modDeclares3. The file name is made unique on its own, against
      // the files.
      std::set<std::string> names;
      for (const ModuleFacts& m : p.modules) names.insert(m.name);
      declaresName_ = "modDeclares";
      for (int n = 2; names.contains(declaresName_); ++n)
        declaresName_ = "modDeclares" + std::to_string(n);
      declaresFile = unique(declaresName_, ".bas");
    }
    // Each call also adds the object's .vbp line, so this loop has to finish before Vbp() puts
    // those lines together.
    for (const ObjectFile& o : objects) WriteObject(o);
    if (!declaresFile.empty()) {
      std::string text =
          "Attribute VB_Name = " + Quote(AnsiBytes(declaresName_)) + std::string(kCrLf);
      text += DeclaresText();
      Add(declaresFile, text, {});
      moduleLines_.push_back("Module=" + AnsiBytes(declaresName_) + "; " + declaresFile);
    }
    files_.push_back({ProjectFileName(p), Vbp()});
    // Comes after Vbp(), which fills vbpNotes_, and before Report(), which prints report_. The
    // project goes to the front of the report though its file was added behind the others.
    report_.insert(report_.begin(), {ProjectFileName(p), vbpNotes_});
    files_.push_back({"export-report.txt", Report()});
    // A returned member is not moved by itself, and without the move every file's bytes would be
    // copied.
    return std::move(files_);
  }

 private:
  void WriteObject(const ObjectFile& o) {
    const ModuleFacts& m = *o.module;
    std::string text;
    std::vector<std::string> notes;
    const std::string name = AnsiBytes(m.name);
    switch (m.kind) {
      case ModuleKind::kForm:
      case ModuleKind::kMdiForm:
      case ModuleKind::kUserControl:
      case ModuleKind::kPropertyPage:
        if (o.form) {
          // The extensions LineOf gives are four characters with the dot, so cutting four leaves
          // the stem: Form1.frm gives Form1 plus the extension for binary data of that kind of
          // form.
          const std::string frx =
              o.file.substr(0, o.file.size() - 4) + std::string(FrxExtension(o.form->kind));
          std::ostringstream frm;
          std::vector<std::uint8_t> bytes;
          // One call fills both halves, the text and the binary data it refers to by the name frx,
          // and returns what it could not write.
          notes = WriteFrm(frm, *o.form, frx, bytes);
          text = frm.str();
          // A user control's or property page's attributes follow its name.
          const ObjectAttributes* a = AttributesOf(m.name);
          const std::string nameLine = "Attribute VB_Name = " + Quote(name) + "\r\n";
          // The lines are inserted into finished text by searching for the exact name line. If
          // WriteFrm came to write that line differently, the search would fail and the attributes
          // would be left out without a note.
          if (a && (m.kind == ModuleKind::kUserControl || m.kind == ModuleKind::kPropertyPage))
            if (const std::size_t at = text.find(nameLine); at != std::string::npos)
              text.insert(at + nameLine.size(), ObjectAttributeLines(*a));
          // Held back until the form's own file is added, so the pair stands together in that
          // order in the list and in the report. A form without binary data gets no second file.
          if (!bytes.empty()) frxFiles_.push_back({frx, std::string(bytes.begin(), bytes.end())});
        } else {
          text = "VERSION 5.00" + std::string(kCrLf) + "Attribute VB_Name = " + Quote(name) +
                 std::string(kCrLf);
          // The report puts "not written: " before each note, so notes are worded as the thing
          // that is missing.
          notes.push_back("its layout (the file keeps none for it)");
        }
        break;
      case ModuleKind::kClass: text = ClassHead(m, notes); break;
      case ModuleKind::kModule:
        text = "Attribute VB_Name = " + Quote(name) + std::string(kCrLf);
        break;
      case ModuleKind::kUserDocument:
      case ModuleKind::kDesigner:
        text = "Attribute VB_Name = " + Quote(name) + std::string(kCrLf);
        notes.push_back("its design (a designer's or user document's content is not read)");
        break;
    }
    // Must come before the procedures: VB accepts Declare statements only in the declarations
    // part, ahead of the first procedure.
    if (&m == declaresIn_) text += DeclaresText();
    text += Procedures(m, o.form, notes);
    Add(o.file, text, notes);
    for (ExportFile& f : frxFiles_) Add(f.name, f.bytes, {});
    frxFiles_.clear();
    std::string line = o.key + "=";
    // Modules and classes carry their name in the project line, as in Module=Util; Util.bas. The
    // other kinds give just the file, as in Form=Form1.frm.
    if (o.key == "Module" || o.key == "Class") line += name + "; ";
    moduleLines_.push_back(line + o.file);
  }

  // Adds a file and its report entry together, so the report lists what was produced. The project
  // file and the report itself do not go through here.
  void Add(const std::string& name, std::string bytes, std::vector<std::string> notes) {
    files_.push_back({name, std::move(bytes)});
    report_.push_back({name, std::move(notes)});
  }

  const ObjectAttributes* AttributesOf(const std::string& name) const {
    for (const ObjectAttributes& o : s_.facts.objects)
      if (o.name == name) return &o;
    return nullptr;
  }

  // The four Attribute lines after VB_Name of a class, user control or
  // property page: exposed and global name space from the type word,
  // creatable from the COM registration (a private object is creatable).
  static std::string ObjectAttributeLines(const ObjectAttributes& a) {
    const bool exposed = (a.typeWord & 0x800) != 0;
    // An exposed object without a COM registration counts as not creatable. Type word 0x20800 with
    // instancing 2 gives True for global name space, creatable and exposed; type word 0 gives True
    // for creatable alone.
    const bool creatable = exposed ? a.instancing.value_or(0) == 2 : true;
    const auto b = [](bool v) { return std::string(v ? "True" : "False"); };
    return "Attribute VB_GlobalNameSpace = " + b((a.typeWord & 0x20000) != 0) + "\r\n" +
           "Attribute VB_Creatable = " + b(creatable) + "\r\n" +
           "Attribute VB_PredeclaredId = False\r\n" + "Attribute VB_Exposed = " + b(exposed) +
           "\r\n";
  }

  std::string ClassHead(const ModuleFacts& m, std::vector<std::string>& notes) {
    const ObjectAttributes* a = AttributesOf(m.name);
    std::string t = "VERSION 1.0 CLASS\r\nBEGIN\r\n  MultiUse = -1  'True\r\n";
    // These four class properties belong to VB6 and are written for that runtime alone.
    if (s_.program.runtime == Runtime::kVb6)
      t += "  Persistable = 0  'NotPersistable\r\n"
           "  DataBindingBehavior = 0  'vbNone\r\n"
           "  DataSourceBehavior  = 0  'vbNone\r\n"
           "  MTSTransactionMode  = 0  'NotAnMTSObject\r\n";
    t += "END\r\nAttribute VB_Name = " + Quote(AnsiBytes(m.name)) + "\r\n";
    // Without an entry in the object table the head ends after the name, as the other attributes
    // would be guesses.
    if (!a) {
      notes.push_back("its attributes (the object table could not be read)");
      return t;
    }
    const bool exposed = (a->typeWord & 0x800) != 0;
    t += ObjectAttributeLines(*a);
    // For an exposed class the MultiUse in the head above is an assumption, so the report says so.
    // A private one gets no such note.
    if (exposed)
      notes.push_back("whether an exposed class is MultiUse or SingleUse (MultiUse written)");
    if (exposed && !a->instancing)
      notes.push_back("VB_Creatable (no COM registration names the class; False written)");
    return t;
  }

  std::string DeclaresText() {
    const ProgramDescription& p = s_.program;
    // Without Declares even the heading comment is left out, so the module's text is unchanged.
    if (p.declares.empty()) return {};
    std::string t =
        "' kovrel: the Declares of the whole program. The file does not record which module "
        "declared them, their parameters or what they return, nor the VB name of one with an "
        "Alias.\r\n";
    std::size_t n = 0;
    for (const DeclareFacts& d : p.declares) {
      const std::string entry = AnsiBytes(d.function);
      t += "Public Declare Function ";
      // An entry that is no VB identifier needs a made-up name. An entry #12 is written as
      // Declare1 with Alias "#12", and the next such one as Declare2; the number counts these
      // alone.
      if (IsIdentifier(entry)) {
        t += entry + " Lib " + Quote(AnsiBytes(d.library)) + " ()";
      } else {
        t += "Declare" + std::to_string(++n) + " Lib " + Quote(AnsiBytes(d.library)) + " Alias " +
             Quote(entry) + " ()";
      }
      t += "\r\n";
    }
    return t;
  }

  std::string Procedures(const ModuleFacts& m, const FormLayout* form,
                         std::vector<std::string>& notes) {
    // A control with an index belongs to a control array, whose handlers take the index as their
    // first parameter. Without a layout no array is known and no Index is written.
    std::set<std::string> arrays;
    if (form)
      for (const FormControl& c : form->controls)
        if (c.index) arrays.insert(c.name);
    std::set<std::string> handlerControls;
    for (const ControlFacts& c : m.controls) handlerControls.insert(c.name);
    std::string t;
    std::set<std::string> written;
    std::size_t unnamed = 0;
    const auto skeleton = [&](const std::string& name, std::optional<std::uint32_t> address) {
      // The first call for a name wins. That is why procedures with an address are passed in
      // before bare names: in the other order the address and the comments drawn from it would be
      // lost.
      if (!written.insert(name).second) return;
      // The last underscore parts control from event, since control names may hold underscores
      // too: Cmd_Save_Click gives Cmd_Save and Click. A name without one gives two empty parts and
      // is no handler.
      const std::size_t cut = name.rfind('_');
      const std::string control = cut == std::string::npos ? "" : name.substr(0, cut);
      const std::string event = cut == std::string::npos ? "" : name.substr(cut + 1);
      const bool handler = !control.empty() && handlerControls.contains(control);
      std::string head;
      std::string comment;
      if (handler) {
        // For MouseMove on an array the list becomes Index As Integer, Button As Integer and so
        // on. An unknown event of an array still gets its Index, together with the comment that
        // its parameters are not known.
        std::string parameters = arrays.contains(control) ? "Index As Integer" : "";
        const auto known = ParametersOf(event);
        if (known) {
          if (!known->empty()) parameters += (parameters.empty() ? "" : ", ") + std::string(*known);
        } else {
          comment = "    ' its parameters are not known\r\n";
        }
        head = "Private Sub " + AnsiBytes(name) + "(" + parameters + ")";
      } else {
        head = "Public Sub " + AnsiBytes(name) + "()";
      }
      t += "\r\n" + head + "\r\n" + comment;
      t += address ? "    ' code at 0x" + AddressText(*address) + "\r\n"
                   : "    ' its code was not located\r\n";
      if (address) t += WhatItDoes(*address);
      t += "End Sub\r\n";
    };
    // Procedures without a name get no skeleton; they are counted, and the report gives the
    // number.
    for (const ProcedureFacts& proc : m.code) {
      if (proc.name) {
        skeleton(*proc.name, proc.address);
      } else {
        ++unnamed;
      }
    }
    // Names already written with their code are skipped here, so what this adds are procedures
    // known by name alone.
    for (const std::string& name : m.procedures) skeleton(name, std::nullopt);
    // Main goes into the first standard module, unless a procedure of that name was already
    // written there.
    if (&m == firstStandard() && s_.program.subMainAddress)
      skeleton("Main", s_.program.subMainAddress);
    if (unnamed > 0)
      notes.push_back(std::to_string(unnamed) + " procedure" + (unnamed == 1 ? "" : "s") +
                      " whose name the file does not keep (Private)");
    if (!m.code.empty() || !m.procedures.empty())
      notes.push_back("procedure kinds (Sub, Function, Property) and parameters: Sub () written");
    return t;
  }

  // Comment lines of what the procedure at address calls and the strings
  // it uses, from the code reading; none without one.
  std::string WhatItDoes(std::uint32_t address) {
    if (!s_.code) return {};
    // The index by address is built at the first lookup and kept for the later ones. At a shared
    // address the first entry stays, so modules come before groups and groups before unplaced
    // code.
    if (codeAt_.empty()) {
      const auto add = [this](const std::vector<ProcedureCode>& list) {
        for (const ProcedureCode& c : list) codeAt_.emplace(c.procedure.address, &c);
      };
      for (const ModuleCode& m : s_.code->modules) add(m.code);
      for (const ModuleGroupCode& g : s_.code->groups) add(g.code);
      add(s_.code->unplaced);
    }
    const auto it = codeAt_.find(address);
    if (it == codeAt_.end()) return {};
    const ProcedureCode& c = *it->second;
    std::string t;
    for (const CallFacts& call : c.calls) {
      std::string target;
      switch (call.kind) {
        case CallKind::kImport: target = call.library + "!" + call.function; break;
        case CallKind::kDeclare: target = call.function + " (Declare, " + call.library + ")"; break;
        case CallKind::kProcedure:
          target = call.name ? *call.name : "the procedure at 0x" + AddressText(call.address);
          break;
      }
      t += "    ' calls " + AnsiBytes(target) + "\r\n";
    }
    if (c.indirectCalls > 0)
      t += "    ' and makes " + std::to_string(c.indirectCalls) + " call" +
           (c.indirectCalls == 1 ? "" : "s") + " the code does not name\r\n";
    // Unlike the names, these texts are UTF-8 and need the program's own code page. Without a
    // locale 0x409 is assumed, which leads to CP1252.
    for (const StringFacts& str : c.strings) {
      // A literal as a comment keeps to one line.
      std::string one;
      // The code reading decoded it from UTF-16: back to the build's code page.
      for (const char ch : InCodePage(str.text, CodePageOf(s_.facts.lcid.value_or(0x409))))
        one.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
      // A line break left in the text would end the comment and turn the rest of the literal into
      // code.
      t += "    ' uses \"" + one + "\"\r\n";
    }
    return t;
  }

  // Gives null when the program has no standard module; Run then puts the Declares in a module of
  // their own, and no skeleton for Main is added from its address.
  const ModuleFacts* firstStandard() const {
    for (const ModuleFacts& m : s_.program.modules)
      if (m.kind == ModuleKind::kModule) return &m;
    return nullptr;
  }

  // Writes the lines in project file order and notes in vbpNotes_ what it leaves out. It relies on
  // moduleLines_ being complete and is called once, as a second call would double the notes.
  std::string Vbp() {
    const ProgramDescription& p = s_.program;
    const ProjectFileFacts& f = s_.facts;
    const char* codePage = CodePageOf(f.lcid.value_or(0x409));
    std::string v;
    const auto line = [&v](std::string_view text) {
      v += text;
      v += kCrLf;
    };
    if (!f.type.empty()) {
      line("Type=" + f.type);
    } else {
      vbpNotes_.push_back("Type (the file does not tell it)");
    }
    line(
        "Reference=*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#"
        "C:\\WINDOWS\\system32\\stdole2.tlb#OLE Automation");
    // A set, so a class used by many controls is looked up once, and the lines come out in the
    // same order each time.
    std::set<std::string> libraries;
    for (const FormLayout& form : s_.forms.forms)
      for (const FormControl& c : form.controls)
        if (c.activeX) libraries.insert(c.type);
    // One Object line per library, from the type libraries of the folders.
    std::set<std::string> objectLines;
    for (const std::string& progId : libraries) {
      // No folders to search and a class that none of them names both end as no value. The note
      // tells the two apart.
      const auto library =
          s_.typeLibraries ? s_.typeLibraries->LibraryOfClass(progId) : std::nullopt;
      if (!library) {
        vbpNotes_.push_back("the Object line of " + progId +
                            " (its library's GUID and version are not in the file" +
                            (s_.typeLibraries ? "; no type library of the folders names it)"
                                              : "; --typelibs names folders to look in)"));
        continue;
      }
      char version[16];
      // The major number is decimal and the minor one hexadecimal: 2 and 10 give 2.A.
      std::snprintf(version, sizeof version, "%u.%X", unsigned{library->major},
                    unsigned{library->minor});
      const std::string text =
          "Object=" + library->guid + "#" + version + "#0; " + AnsiBytes(library->file);
      // Two classes of one library give the same line, which a project should hold once.
      if (objectLines.insert(text).second) line(text);
    }
    for (const std::string& l : moduleLines_) line(l);
    std::string startup = f.startup.value_or("");
    // An unknown startup is passed as an empty text, so the choice of the icon's form has to go by
    // the icons themselves.
    const std::string iconForm = IconFormOf(s_.forms, f, startup);
    if (!iconForm.empty()) line("IconForm=" + Quote(AnsiBytes(iconForm)));
    if (f.startup) {
      line("Startup=" + Quote(AnsiBytes(*f.startup)));
    } else {
      vbpNotes_.push_back("Startup (the startup form's entry could not be read)");
    }
    // Written even when empty, unlike Title and Description, which are left out when the program
    // has none.
    line("HelpFile=" + Quote(AnsiBytes(p.project.helpFile.value_or(""))));
    if (f.title) line("Title=" + Quote(AnsiBytes(*f.title)));
    if (p.project.exeName) {
      // The extension comes from the file that was read, so a control library keeps its own: Tool
      // read from tool.ocx gives Tool.ocx.
      const std::string ext = std::filesystem::path(s_.fileName).extension().string();
      line("ExeName32=" + Quote(AnsiBytes(*p.project.exeName) + ext));
    }
    line("Name=" + Quote(AnsiBytes(p.project.name)));
    if (p.project.description) line("Description=" + Quote(AnsiBytes(*p.project.description)));
    if (f.version) {
      line("MajorVer=" + std::to_string(f.version->major));
      line("MinorVer=" + std::to_string(f.version->minor));
      line("RevisionVer=" + std::to_string(f.version->revision));
      static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
          {"Comments", "VersionComments"},
          {"CompanyName", "VersionCompanyName"},
          {"FileDescription", "VersionFileDescription"},
          {"LegalCopyright", "VersionLegalCopyright"},
          {"LegalTrademarks", "VersionLegalTrademarks"},
          {"ProductName", "VersionProductName"}};
      // The outer loop runs over the keys, so the lines follow this table and not the order of the
      // resource. Empty values are skipped.
      for (const auto& [resourceKey, key] : kKeys)
        for (const auto& [k, value] : f.version->strings)
          // ProductName is the Title where the project leaves the key out.
          if (k == resourceKey && !value.empty() &&
              !(key == "VersionProductName" && f.title &&
                AnsiBytes(*f.title) == InCodePage(value, codePage)))
            line(std::string(key) + "=" + Quote(InCodePage(value, codePage)));
    } else {
      vbpNotes_.push_back("MajorVer, MinorVer, RevisionVer (the file has no version resource)");
    }
    // Any other kind of code gets neither line, nor a note about it.
    if (p.code == CodeKind::kPCode) line("CompilationType=-1");
    if (p.code == CodeKind::kNative) line("CompilationType=0");
    if (f.threadingModel == 1) line("ThreadingModel=1");
    if (p.code == CodeKind::kNative) {
      const std::pair<bool, std::string_view> checks[] = {
          {f.boundsChecksKept, "BoundsCheck"},
          {f.overflowChecksKept, "OverflowCheck"},
          {f.floatingPointChecksKept, "FlPointCheck"}};
      // A check found in the code proves the option was left on, and 0 is written. One not found
      // may just have had nothing to check, so it becomes a note instead of a guess.
      for (const auto& [kept, key] : checks) {
        if (kept) {
          line(std::string(key) + "=0");
        } else {
          vbpNotes_.push_back(std::string(key) +
                              " (no sign of the check in the code, which proves nothing)");
        }
      }
    }
    vbpNotes_.push_back(
        "Command32, CondComp, ResFile32, CompatibleMode, AutoIncrementVer, StartMode, "
        "OptimizationType and the other compiler switches (not in the file)");
    return v;
  }

  std::string Report() {
    const ProgramDescription& p = s_.program;
    std::string r = "kovrel export of " + s_.fileName + "\n";
    // The project file is in report_ by now and the report is not, so the count matches the words.
    r += "Project " + p.project.name + (s_.facts.type.empty() ? "" : " (" + s_.facts.type + ")") +
         ", " + std::to_string(report_.size()) + " files besides this report\n";
    if (s_.facts.buildPath) r += "Built from " + *s_.facts.buildPath + "\n";
    r += "\nFiles, each with what it could not carry:\n";
    for (const auto& [name, notes] : report_) {
      r += "  " + name + "\n";
      for (const std::string& n : notes) r += "      not written: " + n + "\n";
    }
    // Collected from the general facts to the single forms, in copies, as the sources are not to
    // be changed. The section is left out when there are no problems.
    std::vector<std::string> problems = s_.facts.problems;
    problems.insert(problems.end(), p.problems.begin(), p.problems.end());
    problems.insert(problems.end(), s_.forms.problems.begin(), s_.forms.problems.end());
    for (const FormLayout& f : s_.forms.forms)
      problems.insert(problems.end(), f.problems.begin(), f.problems.end());
    if (!problems.empty()) {
      r += "\nProblems met while reading:\n";
      for (const std::string& pr : problems) r += "  " + pr + "\n";
    }
    return r;
  }

  const ProjectSources& s_;
  const ModuleFacts* declaresIn_ = nullptr;
  std::string declaresName_;
  std::vector<ExportFile> files_;
  // The binary files of the object being written; WriteObject empties it before it returns.
  std::vector<ExportFile> frxFiles_;
  // A file's name and what it could not carry.
  std::vector<std::pair<std::string, std::vector<std::string>>> report_;
  std::vector<std::string> moduleLines_;
  std::vector<std::string> vbpNotes_;
  // Points into the code reading held by the sources and stays empty until WhatItDoes first needs
  // it.
  std::map<std::uint32_t, const ProcedureCode*> codeAt_;
};

}  // namespace

// Either sign is enough: a known runtime without modules passes, and so do modules under an
// unknown runtime.
bool HasProject(const ProgramDescription& program) {
  return program.runtime != Runtime::kUnknown || !program.modules.empty();
}

std::string ProjectFileName(const ProgramDescription& program) {
  return SafeFileStem(program.project.name, "Project1") + ".vbp";
}

// Picks the form whose icon the program carries, in three steps: a form with the very same images,
// then the startup form if it has the default icon, then the first form that has. An empty result
// means no IconForm line.
std::string IconFormOf(const FormsDescription& forms, const ProjectFileFacts& facts,
                       const std::string& startup) {
  // A form counts as having the default icon when it neither stores one nor is marked as having
  // none. User controls and property pages do not count.
  const auto defaultIcon = [](const FormLayout& f) {
    return !f.iconNone && !PropertyNamed(f.properties, "Icon") &&
           (f.kind == FormKind::kForm || f.kind == FormKind::kMdiForm);
  };
  if (!facts.iconImages.empty()) {
    for (const FormLayout& f : forms.forms) {
      const FormProperty* icon = PropertyNamed(f.properties, "Icon");
      if (!icon) continue;
      // Compares image by image instead of whole files, because the program stores its icon as
      // separate images without the .ico directory. Number, order and bytes must all agree.
      const auto images = IcoImages(ImageOfPicture(f.BytesOf(icon->bytes)).bytes);
      if (images.size() == facts.iconImages.size() &&
          std::equal(images.begin(), images.end(), facts.iconImages.begin(),
                     [](std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
                       return std::equal(a.begin(), a.end(), b.begin(), b.end());
                     }))
        return f.name;
    }
  }
  for (const FormLayout& f : forms.forms)
    if (f.name == startup && defaultIcon(f)) return f.name;
  for (const FormLayout& f : forms.forms)
    if (defaultIcon(f)) return f.name;
  return {};
}

PictureImage ImageOfPicture(std::span<const std::uint8_t> value) {
  // The value has a 12-byte header: the letters at 4 and 5 mark it, and the size stands at 8.
  // Anything else gives no bytes, which PictureFiles skips and IcoImages takes as no icon.
  if (value.size() < 12 || value[4] != 'l' || value[5] != 't') return {{}, "bin"};
  const std::uint32_t size =
      value[8] | value[9] << 8 | value[10] << 16 | static_cast<std::uint32_t>(value[11]) << 24;
  // A size larger than what follows is cut down to it: a 30-byte value that claims 20 gives 18.
  // The result is a view into value and lives no longer than it.
  const std::span<const std::uint8_t> image =
      value.subspan(12, std::min<std::size_t>(size, value.size() - 12));
  const auto starts = [&image](std::initializer_list<std::uint8_t> magic) {
    return image.size() >= magic.size() && std::equal(magic.begin(), magic.end(), image.begin());
  };
  // The extension comes from the image's first bytes. Icons and cursors differ just in the third,
  // 1 or 2.
  if (starts({0x00, 0x00, 0x01, 0x00})) return {image, "ico"};
  if (starts({0x00, 0x00, 0x02, 0x00})) return {image, "cur"};
  if (starts({'B', 'M'})) return {image, "bmp"};
  if (starts({'G', 'I', 'F', '8'})) return {image, "gif"};
  if (starts({0xFF, 0xD8, 0xFF})) return {image, "jpg"};
  if (starts({0xD7, 0xCD, 0xC6, 0x9A})) return {image, "wmf"};
  // Bytes of an unknown format are kept and exported as .bin, in contrast to the empty result
  // above.
  return {image, "bin"};
}

std::vector<ExportFile> ProjectFiles(const ProjectSources& sources) {
  return ProjectBuilder(sources).Run();
}

std::vector<ExportFile> PictureFiles(const FormsDescription& forms, const ProjectFileFacts& facts,
                                     std::string_view projectName) {
  std::vector<ExportFile> files;
  std::set<std::string> taken;
  // Copies the bytes out of the view, so the returned files do not depend on the forms. The name
  // is checked against those already given in this export.
  const auto add = [&](std::string stem, std::string_view ext,
                       std::span<const std::uint8_t> bytes) {
    files.push_back({UniqueFileName(taken, stem, "." + std::string(ext)),
                     std::string(bytes.begin(), bytes.end())});
  };
  if (!facts.icon.empty()) add(SafeFileStem(projectName, "Project1"), "ico", facts.icon);
  for (const FormLayout& f : forms.forms) {
    const std::string form = SafeFileStem(f.name, "Form");
    const auto each = [&](const std::string& owner, const std::vector<FormProperty>& properties) {
      for (const FormProperty& p : properties) {
        if (p.kind != FormProperty::Kind::kPicture) continue;
        const PictureImage image = ImageOfPicture(f.BytesOf(p.bytes));
        // A picture property without readable image data gives no file, so no empty ones are
        // written.
        if (image.bytes.empty()) continue;
        add(owner + "." + std::string(p.name), image.extension, image.bytes);
      }
    };
    each(form, f.properties);
    // The names tell where a picture was: Form1.Picture.bmp for the form itself,
    // Form1.imgLogo(2).Picture.gif for element 2 of a control array. The index keeps the elements
    // of an array apart.
    for (const FormControl& c : f.controls)
      each(form + "." + SafeFileStem(c.name, "Control") +
               (c.index ? "(" + std::to_string(*c.index) + ")" : ""),
           c.properties);
  }
  return files;
}

// Without the folder nothing is tried. After that a file that fails does not stop the others, so
// false can mean that part of the export is on disk.
bool WriteExportFiles(const std::vector<ExportFile>& files, const std::string& dir, bool force,
                      std::ostream& err) {
  if (!MakeExportFolder(dir, err)) return false;
  bool ok = true;
  for (const ExportFile& f : files)
    if (!WriteNewFile(std::filesystem::path(dir) / f.name, f.bytes, force, err)) ok = false;
  return ok;
}

}  // namespace kovrel::formats
