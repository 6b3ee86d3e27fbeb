/*
 * Turns what was read of a program into a tree for a Qt view, and answers searches and lookups on
 * it. Build makes the project, modules, controls, handlers and procedures inside one model reset.
 * The children of a procedure, and those of the Strings and Imports groups and their entries, are
 * only noted with Defer; fetchMore has Make add them when a view opens the node. Nodes sit in one
 * vector that only grows between resets, and a node's number there is the internal id of its
 * QModelIndex, so ids stay true when rows are added.
 */
#include "ProgramModel.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPixmap>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "VclText.h"
#include "kovrel/Text.h"

namespace kovrel::ui {
namespace {

// Module and control names are stored in the form this returns, so FindControl has to be given
// that form as well.
QString Text(std::string_view utf8) {
  return vcl::VisibleLine(FromUtf8(utf8));
}

QString Hex(std::uint32_t value) {
  return QString::fromStdString(HexText(value));
}

QString Line(const char* key, const QString& value) {
  return QLatin1String(key) + QLatin1Char('=') + value;
}

QString OrNone(const std::optional<std::string>& value) {
  return value ? Text(*value) : QStringLiteral("none");
}

Pictogram PictogramOfModule(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::kModule: return Pictogram::kModule;
    case ModuleKind::kForm:
    case ModuleKind::kMdiForm: return Pictogram::kForm;
    case ModuleKind::kClass: return Pictogram::kClass;
    case ModuleKind::kUserControl:
    case ModuleKind::kUserDocument: return Pictogram::kUserControl;
    case ModuleKind::kPropertyPage: return Pictogram::kPropertyPage;
    case ModuleKind::kDesigner: return Pictogram::kDesigner;
  }
  return Pictogram::kOther;
}

QString Number(double value) {
  // Ten significant digits print a full unsigned 32-bit value such as 4294967295 without an
  // exponent, and trailing zeros are dropped, so 8.25 stays 8.25 and 2.0 becomes 2.
  return QString::number(value, 'g', 10);
}

/// One decoded layout property as a line: numbers as numbers, colors as
/// the IDE writes them, lists and undecoded blobs by their size.
QString PropertyLine(const FormProperty& p) {
  const QString key = Text(p.name);
  switch (p.kind) {
    case FormProperty::Kind::kNumber: return key + QLatin1Char('=') + Number(p.number);
    case FormProperty::Kind::kBool:
      return key + (p.number != 0 ? QStringLiteral("=True") : QStringLiteral("=False"));
    case FormProperty::Kind::kText: return key + QLatin1Char('=') + Text(p.text);
    case FormProperty::Kind::kColor:
      // The range test is also false for NaN, so NaN, negative numbers and values above 4294967295
      // all show as 0. Zeros on the left bring the digits to a width of eight.
      return key + QStringLiteral("=&H") +
             // A stored 32-bit value; anything else would not convert.
             Hex(p.number >= 0 && p.number <= 4294967295.0 ? static_cast<std::uint32_t>(p.number)
                                                           : 0)
                 .rightJustified(8, QLatin1Char('0')) +
             QLatin1Char('&');
    case FormProperty::Kind::kList: return key + QStringLiteral("=%1 items").arg(p.items.size());
    case FormProperty::Kind::kPicture:
      return key + QStringLiteral("=picture, %1 bytes").arg(Number(p.number));
    case FormProperty::Kind::kState:
      return key + QStringLiteral("=saved state, %1 bytes").arg(Number(p.number));
  }
  // A kind without a case above shows as the bare property name.
  return key;
}

// The first layout with exactly this name wins. The pointer reaches into forms, so Build uses it
// only while it runs and keeps no more than whether there was one.
const FormLayout* LayoutOf(const FormsDescription& forms, const std::string& name) {
  for (const FormLayout& f : forms.forms) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

/// What the layout tells of the named control (the first of an array).
void AddLayoutLines(QStringList& lines, const FormLayout* layout, const std::string& name) {
  if (layout == nullptr) return;
  for (const FormControl& c : layout->controls) {
    if (c.name != name) continue;
    if (c.index) lines.append(Line("Index", QString::number(*c.index)));
    lines.append(Line("Parent", Text(c.parent)));
    if (c.caption) {
      // Both kinds of content arrive in the caption field; for these two types the line is
      // labelled Text.
      const bool text = c.type == "TextBox" || c.type == "ComboBox";
      lines.append(Line(text ? "Text" : "Caption", Text(*c.caption)));
    }
    const auto twips = [&lines](const char* key, const std::optional<std::int32_t>& value) {
      // An absent value gives no line, which keeps it apart from a stored 0.
      if (value) lines.append(Line(key, QString::number(*value)));
    };
    twips("Left", c.left);
    twips("Top", c.top);
    twips("Width", c.width);
    twips("Height", c.height);
    if (c.visible) lines.append(Line("Visible", *c.visible ? "True" : "False"));
    if (c.enabled) lines.append(Line("Enabled", *c.enabled ? "True" : "False"));
    for (const FormProperty& p : c.properties) lines.append(PropertyLine(p));
    if (c.font) {
      lines.append(Line("Font", Text(c.font->name) + QStringLiteral(", ") + Number(c.font->size)));
    }
    return;
  }
}

QString ProcedureCaption(const ProcedureFacts& code) {
  return vcl::VisibleLine(ProcedureName(code));
}

QString Address(std::uint32_t address) {
  return AddressText(address);
}

QString Calls(std::size_t count) {
  return count == 1 ? QStringLiteral("1 call") : QStringLiteral("%1 calls").arg(count);
}

/// The procedure's own lines, and what its code tells.
QStringList ProcedureLines(const QString& name, const ProcedureFacts& code,
                           const ProcedureCode* read) {
  QStringList lines{Line("Name", name)};
  if (code.index) lines.append(Line("Index", QString::number(*code.index)));
  lines.append(Line("Address", Address(code.address)));
  lines.append(Line("Offset", Hex(static_cast<std::uint32_t>(code.offset))));
  lines.append(Line("Code", code.pcode ? QStringLiteral("p-code") : QStringLiteral("native")));
  if (code.pcodeSize) lines.append(Line("P-code size", QString::number(*code.pcodeSize)));
  // Without a reading of the code just the lines above are known, and the counts below are left
  // out rather than shown as 0.
  if (read == nullptr) return lines;
  if (read->discovered) lines.append(Line("Found", QStringLiteral("by the code reading")));
  if (read->end) {
    lines.append(Line("End", Address(*read->end)));
    // The end is taken as the address just past the procedure: from 4096 to 4160 the size is 64.
    lines.append(Line("Size", QString::number(*read->end - code.address)));
    lines.append(Line("Instructions", QString::number(read->instructions)));
  }
  std::size_t sites = 0;
  // A target counts once however often it is called, a site for each address calling it: two
  // targets called from 3 and 1 places give "2 targets, 4 sites".
  for (const CallFacts& call : read->calls) sites += call.at.size();
  lines.append(
      Line("Calls", QStringLiteral("%1 targets, %2 sites").arg(read->calls.size()).arg(sites)));
  if (read->indirectCalls != 0)
    lines.append(Line("Indirect calls", QString::number(read->indirectCalls)));
  lines.append(Line("Strings", QString::number(read->strings.size())));
  lines.append(Line("Called by", QString::number(read->callers.size())));
  if (!read->touches.empty()) {
    QStringList touches;
    for (const std::string& t : read->touches) touches.append(Text(t));
    lines.append(Line("Touches", touches.join(QStringLiteral(", "))));
  }
  for (const std::string& problem : read->problems) lines.append(Line("Problem", Text(problem)));
  return lines;
}

/// Addresses as a line's value: the first few, then how many more.
QString AddressList(const std::vector<std::uint32_t>& addresses) {
  constexpr std::size_t kShown = 32;
  QStringList shown;
  // With 40 addresses the first 32 are written out and " and 8 more" follows, which bounds the
  // length of the line.
  for (std::size_t k = 0; k < addresses.size() && k < kShown; ++k)
    shown.append(Address(addresses[k]));
  QString text = shown.join(QLatin1Char(' '));
  if (addresses.size() > kShown)
    text += QStringLiteral(" and %1 more").arg(addresses.size() - kShown);
  return text;
}

}  // namespace

ProgramModel::ProgramModel(QObject* parent) : QAbstractItemModel(parent) {}

void ProgramModel::Clear() {
  beginResetModel();
  nodes_.clear();
  top_.clear();
  modules_.clear();
  lazy_.clear();
  procedureNodes_.clear();
  // These numbers and those in procedureNodes_ point into nodes_, so they go with it; one left
  // behind would name some node of the next program.
  stringsNode_ = importsNode_ = -1;
  code_.reset();
  endResetModel();
}

// Appends a node as the last child of parent, or at the top when parent is negative, and returns
// its number. It tells the views nothing, so it may run only between beginResetModel and
// endResetModel in Build, or between beginInsertRows and endInsertRows in fetchMore.
std::int32_t ProgramModel::Add(std::int32_t parent, QString caption, Pictogram picture,
                               ProgramNodeKind kind, QStringList lines) {
  const auto at = static_cast<std::int32_t>(nodes_.size());
  Node node;
  node.caption = std::move(caption);
  node.lines = std::move(lines);
  node.parent = parent;
  node.picture = picture;
  node.kind = kind;
  if (parent >= 0) {
    // This refers into nodes_, which the push_back below may move, so the parent is finished
    // before the new node goes in.
    Node& up = nodes_[static_cast<std::size_t>(parent)];
    node.module = up.module;
    // The row is the number of children so far. It stays right because children are only appended,
    // and leave only when a reset clears the whole tree.
    node.row = static_cast<std::int32_t>(up.children.size());
    up.children.push_back(at);
  } else {
    node.row = static_cast<std::int32_t>(top_.size());
    top_.push_back(at);
  }
  nodes_.push_back(std::move(node));
  return at;
}

void ProgramModel::Build(const ProgramDescription& program, const FormsDescription& forms,
                         const std::vector<std::uint8_t>& icon,
                         std::shared_ptr<const CodeIndex> codeIndex) {
  QIcon decoded;
  if (!icon.empty()) {
    // fromRawData does not copy: bytes reads straight from icon, which has to stay unchanged until
    // the reader is done at the end of this block.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(icon.data()),
                                               static_cast<qsizetype>(icon.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // Every size the icon has, so the tree picks the one it draws at.
    QImageReader reader(&buffer, "ico");
    // A reported count of 0 still gives one try, and at most 16 images are tried. One that cannot
    // be read or is over 256 pixels on a side is left out. If none remains, decoded stays null and
    // data shows the project's pictogram instead.
    for (int i = 0; i < std::max(1, reader.imageCount()) && i < 16; ++i) {
      if (i > 0 && !reader.jumpToNextImage()) break;
      const QImage image = reader.read();
      if (!image.isNull() && image.width() <= 256 && image.height() <= 256)
        decoded.addPixmap(QPixmap::fromImage(image));
    }
  }
  // This call clears programIcon_, so the decoded icon is stored only after it. The views have by
  // then been reset without the icon, and the signal that follows makes them ask for the root's
  // picture again.
  Build(program, forms, std::move(codeIndex));
  programIcon_ = decoded;
  if (!top_.empty()) emit dataChanged(Root(), Root(), {Qt::DecorationRole});
}

void ProgramModel::Build(const ProgramDescription& program, const FormsDescription& forms,
                         std::shared_ptr<const CodeIndex> codeIndex) {
  // Dropped here so that a program built without an icon does not show the one of the program
  // before it.
  programIcon_ = QIcon();
  beginResetModel();
  nodes_.clear();
  top_.clear();
  modules_.clear();
  lazy_.clear();
  stringsNode_ = importsNode_ = -1;
  code_ = std::move(codeIndex);
  // One slot for each procedure of the code index, -1 until AddProcedure makes its node. Without
  // an index there are no slots, and NodeOfProcedure finds nothing.
  procedureNodes_.assign(code_ != nullptr ? code_->Procedures().size() : 0, -1);
  // The code index's procedures: each module's in turn, then the groups'.
  std::int32_t next = 0;

  const QString projectName =
      program.project.name.empty() ? QStringLiteral("(no project)") : Text(program.project.name);
  const auto runtime = RuntimeName(program.runtime);
  const auto codeKind = CodeKindName(program.code);
  const std::int32_t root =
      Add(-1, projectName, Pictogram::kProject, ProgramNodeKind::kProject,
          {
              Line("Name", projectName),
              Line("Runtime", runtime.empty() ? QStringLiteral("unknown") : Text(runtime)),
              Line("Code", codeKind.empty() ? QStringLiteral("unknown") : Text(codeKind)),
              Line("Sub Main", program.subMainAddress ? Address(*program.subMainAddress)
                               : program.subMain ? Hex(static_cast<std::uint32_t>(*program.subMain))
                                                 : QStringLiteral("none")),
              Line("Exe name", OrNone(program.project.exeName)),
              Line("Description", OrNone(program.project.description)),
              Line("Help file", OrNone(program.project.helpFile)),
              Line("Modules", QString::number(program.modules.size())),
              Line("Declares", QString::number(program.declares.size())),
          });

  if (!program.declares.empty()) {
    const std::int32_t group =
        Add(root, QStringLiteral("Declares"), Pictogram::kGroup, ProgramNodeKind::kGroup,
            {Line("Count", QString::number(program.declares.size()))});
    for (const DeclareFacts& d : program.declares) {
      const QString library = Text(d.library);
      const QString function = Text(d.function);
      Add(group, function + QStringLiteral(" (") + library + QLatin1Char(')'), Pictogram::kDeclare,
          ProgramNodeKind::kDeclare, {Line("Library", library), Line("Function", function)});
    }
  }

  for (std::size_t moduleAt = 0; moduleAt < program.modules.size(); ++moduleAt) {
    const ModuleFacts& m = program.modules[moduleAt];
    const QString moduleName = Text(m.name);
    const FormLayout* layout = LayoutOf(forms, m.name);
    // The entry comes first with -1 for its node, which is filled in once Add has returned the
    // number. moduleIndex counts in modules_ and moduleNode in nodes_; the two must not be mixed
    // up.
    modules_.push_back({moduleName, -1, layout != nullptr});
    const auto moduleIndex = static_cast<std::int32_t>(modules_.size() - 1);
    const std::int32_t moduleNode =
        Add(root, moduleName, PictogramOfModule(m.kind), ProgramNodeKind::kModule,
            {Line("Name", moduleName), Line("Kind", Text(ModuleKindName(m.kind))),
             Line("Procedures", QString::number(m.procedureCount)),
             Line("Controls", QString::number(m.controls.size()))});
    // Has to be set before anything is added under the module: Add copies the parent's module
    // number into each child, and this is how ModuleName gets its answer from a node at any depth
    // below.
    nodes_[static_cast<std::size_t>(moduleNode)].module = moduleIndex;
    modules_.back().node = moduleNode;

    // A handler's code is the procedure named Control_Event.
    const auto codeOf = [&m](const std::string& control,
                             const std::string& event) -> const ProcedureFacts* {
      // For the control Command1 and the event Click this looks for Command1_Click. The match is
      // exact, upper and lower case included, and null means that no located procedure has the
      // name.
      const std::string name = control + '_' + event;
      for (const ProcedureFacts& code : m.code) {
        if (code.name && *code.name == name) return &code;
      }
      return nullptr;
    };
    for (const ControlFacts& c : m.controls) {
      const QString controlName = Text(c.name);
      const QString type = c.type.empty() ? QStringLiteral("unknown") : Text(c.type);
      QStringList lines{Line("Name", controlName), Line("Type", type)};
      AddLayoutLines(lines, layout, c.name);
      for (const HandlerFacts& h : c.handlers) {
        // With a located procedure the line gives its address, otherwise the thunk's offset with
        // the word "thunk" before it, so that the two sorts of number can be told apart.
        const ProcedureFacts* located = codeOf(c.name, h.event);
        lines.append(Text(HandlerLabel(h)) + QLatin1Char('=') +
                     (located != nullptr
                          ? Address(located->address)
                          : QStringLiteral("thunk ") + Hex(static_cast<std::uint32_t>(h.offset))));
      }
      const std::int32_t control =
          Add(moduleNode, controlName + QStringLiteral(" (") + type + QLatin1Char(')'),
              PictogramOfControl(c.type), ProgramNodeKind::kControl, std::move(lines));
      for (const HandlerFacts& h : c.handlers) {
        const QString event = Text(HandlerLabel(h));
        const QString thunk = Hex(static_cast<std::uint32_t>(h.offset));
        QStringList handlerLines{Line("Event", event), Line("Control", controlName)};
        QString caption = event;
        const ProcedureFacts* located = codeOf(c.name, h.event);
        if (located != nullptr) {
          caption += QStringLiteral(" at ") + Address(located->address);
          handlerLines.append(Line("Procedure", ProcedureCaption(*located)));
          handlerLines.append(Line("Address", Address(located->address)));
          handlerLines.append(Line("Offset", Hex(static_cast<std::uint32_t>(located->offset))));
        }
        handlerLines.append(Line("Thunk offset", thunk));
        const std::int32_t handler = Add(control, caption, Pictogram::kHandler,
                                         ProgramNodeKind::kHandler, std::move(handlerLines));
        // Lets ProcedureOf lead from the handler to its code. The handler is not entered in
        // procedureNodes_, so NodeOfProcedure still answers with the procedure's own node.
        if (located != nullptr && code_ != nullptr)
          nodes_[static_cast<std::size_t>(handler)].procedure = code_->At(located->address);
      }
    }

    // The located procedures in address order (with those the code reading
    // found here), then the names the file keeps for procedures it does not
    // locate.
    const std::vector<ProcedureCode>* read = nullptr;
    // The same position is used in both lists, so the code index must keep its modules in the
    // order of program.modules. The size test covers an index with fewer modules.
    if (code_ != nullptr && moduleAt < code_->Code().modules.size()) {
      read = &code_->Code().modules[moduleAt].code;
      // When the code reading has nothing for a module in which the file does locate procedures,
      // the file's own facts are listed instead. Nodes made from those are given neither a
      // procedure number nor deferred children.
      if (read->empty() && !m.code.empty()) read = nullptr;
    }
    std::vector<std::pair<std::string, int>> unlocated;
    for (std::size_t k = 0; k < m.procedures.size(); ++k) {
      const std::string& kept = m.procedures[k];
      const bool located =
          std::any_of(m.code.begin(), m.code.end(),
                      [&kept](const ProcedureFacts& p) { return p.name && *p.name == kept; });
      // The index is the name's place among all the names kept, located ones included: of a, b and
      // c with only b located, a keeps 0 and c keeps 2.
      if (!located) unlocated.emplace_back(kept, static_cast<int>(k));
    }
    const std::size_t listed = read != nullptr ? read->size() : m.code.size();
    if (listed != 0 || !unlocated.empty()) {
      const std::int32_t group =
          Add(moduleNode, QStringLiteral("Procedures"), Pictogram::kGroup, ProgramNodeKind::kGroup,
              {Line("Count", QString::number(listed + unlocated.size()))});
      if (read != nullptr) {
        for (std::size_t k = 0; k < read->size(); ++k)
          AddProcedure(group, (*read)[k], next + static_cast<std::int32_t>(k));
      } else {
        for (const ProcedureFacts& code : m.code) {
          Add(group, ProcedureCaption(code) + QStringLiteral(" at ") + Address(code.address),
              Pictogram::kProcedure, ProgramNodeKind::kProcedure,
              ProcedureLines(ProcedureCaption(code), code, nullptr));
        }
      }
      for (const auto& [kept, index] : unlocated) {
        const QString procedureName = Text(kept);
        Add(group, procedureName, Pictogram::kProcedure, ProgramNodeKind::kProcedure,
            {Line("Name", procedureName), Line("Index", QString::number(index))});
      }
    }
    // next is the number in code_->Procedures() of the coming module's first procedure. Modules
    // with 3 and 2 procedures take 0 to 2 and 3 to 4, and the groups below go on from 5. Adding
    // procedures in another order than the index has would give nodes the names and callers of
    // other procedures.
    if (code_ != nullptr && moduleAt < code_->Code().modules.size())
      next += static_cast<std::int32_t>(code_->Code().modules[moduleAt].code.size());
  }

  std::vector<std::string> problems = program.problems;
  if (code_ != nullptr) {
    const ProgramCode& read = code_->Code();
    for (const ModuleGroupCode& g : read.groups) {
      // A group belongs to one of several modules without it being known which, so the caption
      // joins their names with "or". A module number outside the list shows as a question mark.
      QStringList names;
      for (const std::size_t m : g.modules)
        names.append(m < program.modules.size() ? Text(program.modules[m].name)
                                                : QStringLiteral("?"));
      AddCodeGroup(root, QStringLiteral("Procedures of ") + names.join(QStringLiteral(" or ")),
                   g.code, next);
    }
    AddCodeGroup(root, QStringLiteral("Procedures not placed in a module"), read.unplaced, next);
    // Without strings there is no group and stringsNode_ stays -1, which NodeOf turns into an
    // invalid index; importsNode_ works the same way.
    if (!code_->Strings().empty())
      stringsNode_ = AddLazyGroup(root, QStringLiteral("Strings"), code_->Strings().size(),
                                  Lazy::What::kStrings);
    if (!code_->Imports().empty())
      importsNode_ = AddLazyGroup(root, QStringLiteral("Imports"), code_->Imports().size(),
                                  Lazy::What::kImports);
  }

  // Every reader tells why a file is not a VB program; once is enough.
  const auto addProblem = [&problems](const std::string& text) {
    // Only texts added through here are compared with those already present; the ones copied from
    // program.problems stay as they came.
    if (std::find(problems.begin(), problems.end(), text) == problems.end())
      problems.push_back(text);
  };
  for (const std::string& text : forms.problems) addProblem(text);
  if (code_ != nullptr) {
    for (const std::string& text : code_->Code().problems) addProblem(text);
  }
  for (const FormLayout& f : forms.forms) {
    for (const std::string& text : f.problems) addProblem(text);
  }
  if (!problems.empty()) {
    const std::int32_t group =
        Add(root, QStringLiteral("Problems"), Pictogram::kProblem, ProgramNodeKind::kGroup,
            {Line("Count", QString::number(problems.size()))});
    for (const std::string& problem : problems) {
      const QString text = Text(problem);
      Add(group, text, Pictogram::kProblem, ProgramNodeKind::kProblem, {Line("Problem", text)});
    }
  }
  endResetModel();
}

// procedure must be the number of this same code in code_->Procedures(): the name comes from the
// index, while the address, the lines and the test for children come from code.
std::int32_t ProgramModel::AddProcedure(std::int32_t parent, const ProcedureCode& code,
                                        std::int32_t procedure) {
  const QString name =
      vcl::VisibleLine(code_->Procedures()[static_cast<std::size_t>(procedure)].name);
  const std::int32_t node =
      Add(parent, name + QStringLiteral(" at ") + Address(code.procedure.address),
          Pictogram::kProcedure, ProgramNodeKind::kProcedure,
          ProcedureLines(name, code.procedure, &code));
  // Taken only after Add, which may move the vector; a reference from before that call could
  // dangle.
  Node& made = nodes_[static_cast<std::size_t>(node)];
  made.procedure = procedure;
  if (static_cast<std::size_t>(procedure) < procedureNodes_.size())
    procedureNodes_[static_cast<std::size_t>(procedure)] = node;
  // Deferred only when there is something to open, so a procedure with no calls, strings or
  // callers shows no expander.
  if (!code.calls.empty() || !code.strings.empty() || !code.callers.empty())
    Defer(node, Lazy::What::kProcedure, procedure);
  return node;
}

// next moves on by one for each procedure added, so that the following group starts where this one
// ended. Empty code makes no node, leaves next alone and returns -1.
std::int32_t ProgramModel::AddCodeGroup(std::int32_t parent, QString caption,
                                        const std::vector<ProcedureCode>& code,
                                        std::int32_t& next) {
  if (code.empty()) return -1;
  const std::int32_t group =
      Add(parent, std::move(caption), Pictogram::kGroup, ProgramNodeKind::kGroup,
          {Line("Count", QString::number(code.size()))});
  for (const ProcedureCode& p : code) AddProcedure(group, p, next++);
  return group;
}

std::int32_t ProgramModel::AddLazyGroup(std::int32_t parent, QString caption, std::size_t count,
                                        Lazy::What what) {
  const std::int32_t group = Add(parent, std::move(caption), Pictogram::kGroup,
                                 ProgramNodeKind::kGroup, {Line("Count", QString::number(count))});
  // The 0 is a filler: the group kinds go through whole lists and do not read the item.
  Defer(group, what, 0);
  return group;
}

// Marks the node as having children still to be made by storing the place of its entry in lazy_.
// Entries are not erased once used, since that would shift the places other nodes hold; fetchMore
// sets the node's own number to -1 instead.
void ProgramModel::Defer(std::int32_t node, Lazy::What what, std::int32_t item) {
  nodes_[static_cast<std::size_t>(node)].lazy = static_cast<std::int32_t>(lazy_.size());
  lazy_.push_back({what, item});
}

// procedure must be a valid number in the code index. The node carries it, so that ProcedureOf
// leads to the calling code, but it gets no deferred children; procedures that call each other
// therefore do not unfold without end.
std::int32_t ProgramModel::AddCaller(std::int32_t parent, std::int32_t procedure, QString suffix) {
  const CodeIndex::Procedure& p = code_->Procedures()[static_cast<std::size_t>(procedure)];
  const QString title = vcl::VisibleLine(p.title);
  const std::int32_t node =
      Add(parent, title + QStringLiteral(" at ") + Address(p.code->procedure.address) + suffix,
          Pictogram::kProcedure, ProgramNodeKind::kCaller,
          {Line("Name", title), Line("Address", Address(p.code->procedure.address))});
  nodes_[static_cast<std::size_t>(node)].procedure = procedure;
  return node;
}

// Makes the children that Defer promised. Directly under node it must add exactly as many as
// fetchMore counted for the same kind, because the views have already been told the number; a
// change to one of the two switches needs the same change in the other. lazy must not refer into
// lazy_, which Defer may move while this runs.
void ProgramModel::Make(std::int32_t node, const Lazy& lazy) {
  const auto literal = [this](std::int32_t parent, const std::string& text) {
    const QString whole = EscapedText(text);
    const QString shown = CutInMiddle(whole);
    const std::int32_t made =
        Add(parent, shown, Pictogram::kLabel, ProgramNodeKind::kString, {Line("Text", whole)});
    // A shorter caption means that it was cut, and data then offers the whole text as a tooltip.
    // It takes that from the first line, so Text has to stay the first.
    nodes_[static_cast<std::size_t>(made)].cut = shown.size() != whole.size();
    return made;
  };
  switch (lazy.what) {
    case Lazy::What::kProcedure: {
      const ProcedureCode& code = *code_->Procedures()[static_cast<std::size_t>(lazy.item)].code;
      if (!code.calls.empty()) {
        const std::int32_t calls =
            Add(node, QStringLiteral("Calls"), Pictogram::kGroup, ProgramNodeKind::kGroup,
                {Line("Count", QString::number(code.calls.size()))});
        for (const CallFacts& call : code.calls) {
          const QString name = vcl::VisibleLine(code_->CallName(call));
          QStringList lines{Line("Target", name), Line("Kind", Text(CallKindName(call.kind)))};
          std::int32_t callee = -1;
          if (call.kind == CallKind::kProcedure) {
            lines.append(Line("Address", Address(call.address)));
            // The number lets ProcedureOf lead from the call to the procedure called. Calls of the
            // other kinds keep -1, as they are known by library and function instead of by an
            // address.
            callee = code_->At(call.address);
          } else {
            lines.append(Line("Library", Text(call.library)));
            lines.append(Line("Function", Text(call.function)));
          }
          lines.append(Line("Calls", QString::number(call.at.size())));
          lines.append(Line("At", AddressList(call.at)));
          const std::int32_t made =
              Add(calls, name + QStringLiteral(" (") + Calls(call.at.size()) + QLatin1Char(')'),
                  call.kind == CallKind::kProcedure ? Pictogram::kProcedure : Pictogram::kDeclare,
                  ProgramNodeKind::kCall, std::move(lines));
          nodes_[static_cast<std::size_t>(made)].procedure = callee;
        }
      }
      if (!code.strings.empty()) {
        const std::int32_t strings =
            Add(node, QStringLiteral("Strings"), Pictogram::kGroup, ProgramNodeKind::kGroup,
                {Line("Count", QString::number(code.strings.size()))});
        for (const StringFacts& text : code.strings) {
          const std::int32_t made = literal(strings, text.text);
          nodes_[static_cast<std::size_t>(made)].lines.append(
              Line("Address", Address(text.address)));
        }
      }
      if (!code.callers.empty()) {
        const std::int32_t callers =
            Add(node, QStringLiteral("Called by"), Pictogram::kGroup, ProgramNodeKind::kGroup,
                {Line("Count", QString::number(code.callers.size()))});
        for (const std::uint32_t caller : code.callers) {
          // A caller the index has no procedure for still gets a row, named after its address;
          // leaving it out would make the Count line above disagree with the rows.
          const std::int32_t at = code_->At(caller);
          if (at >= 0) {
            AddCaller(callers, at, {});
          } else {
            Add(callers, QStringLiteral("proc_") + Address(caller), Pictogram::kProcedure,
                ProgramNodeKind::kCaller, {Line("Address", Address(caller))});
          }
        }
      }
      return;
    }
    case Lazy::What::kStrings:
      // Added in the order of code_->Strings(), so that row k under the group is string k. NodeOf
      // uses a hit's number as the row and depends on this, and the same holds for the imports
      // below.
      for (std::size_t k = 0; k < code_->Strings().size(); ++k) {
        const CodeIndex::Literal& l = code_->Strings()[k];
        const std::int32_t made = literal(node, l.facts->text);
        Node& n = nodes_[static_cast<std::size_t>(made)];
        n.lines.append(Line("Address", AddressList(l.addresses)));
        n.lines.append(Line("Used by", QString::number(l.users.size())));
        // Each string puts off its own users in turn, so opening the group makes one level and not
        // the whole subtree.
        Defer(made, Lazy::What::kStringUsers, static_cast<std::int32_t>(k));
      }
      return;
    case Lazy::What::kStringUsers:
      for (const CodeIndex::Use& use : code_->Strings()[static_cast<std::size_t>(lazy.item)].users)
        AddCaller(node, use.procedure,
                  use.count > 1 ? QStringLiteral(" (%1 times)").arg(use.count) : QString());
      return;
    case Lazy::What::kImports:
      for (std::size_t k = 0; k < code_->Imports().size(); ++k) {
        const CodeIndex::Import& import = code_->Imports()[k];
        std::size_t sites = 0;
        // Callers are counted once each and sites in full: two procedures calling the function 2
        // and 3 times give "Called by=2" and "Calls=5".
        for (const CodeIndex::Use& use : import.callers) sites += use.count;
        const QString name = vcl::VisibleLine(import.name);
        const std::int32_t made =
            Add(node, name, Pictogram::kDeclare, ProgramNodeKind::kImport,
                {Line("Function", name), Line("Kind", Text(CallKindName(import.facts->kind))),
                 Line("Called by", QString::number(import.callers.size())),
                 Line("Calls", QString::number(sites))});
        Defer(made, Lazy::What::kImportCallers, static_cast<std::int32_t>(k));
      }
      return;
    case Lazy::What::kImportCallers:
      for (const CodeIndex::Use& use :
           code_->Imports()[static_cast<std::size_t>(lazy.item)].callers)
        AddCaller(node, use.procedure, QStringLiteral(" (") + Calls(use.count) + QLatin1Char(')'));
      return;
  }
}

// A deferred node reports children while rowCount is still 0 for it. Without this override a view
// would take it for a leaf, draw no expander and never come to fetch its rows.
bool ProgramModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return !top_.empty();
  const Node* node = At(parent);
  return node != nullptr && (!node->children.empty() || node->lazy >= 0);
}

bool ProgramModel::canFetchMore(const QModelIndex& parent) const {
  const Node* node = At(parent);
  return node != nullptr && node->lazy >= 0;
}

void ProgramModel::fetchMore(const QModelIndex& parent) {
  const Node* node = At(parent);
  if (node == nullptr || node->lazy < 0) return;
  const auto at = static_cast<std::int32_t>(parent.internalId());
  // A copy, because Make may add entries to lazy_ and so move the one read here.
  const Lazy lazy = lazy_[static_cast<std::size_t>(node->lazy)];
  std::size_t rows = 0;
  switch (lazy.what) {
    case Lazy::What::kProcedure: {
      const ProcedureCode& code = *code_->Procedures()[static_cast<std::size_t>(lazy.item)].code;
      // One row for each group that Make will add: a procedure with calls and callers but no
      // strings gives 1 + 0 + 1 = 2.
      rows = std::size_t{!code.calls.empty()} + std::size_t{!code.strings.empty()} +
             std::size_t{!code.callers.empty()};
      break;
    }
    case Lazy::What::kStrings: rows = code_->Strings().size(); break;
    case Lazy::What::kStringUsers:
      rows = code_->Strings()[static_cast<std::size_t>(lazy.item)].users.size();
      break;
    case Lazy::What::kImports: rows = code_->Imports().size(); break;
    case Lazy::What::kImportCallers:
      rows = code_->Imports()[static_cast<std::size_t>(lazy.item)].callers.size();
      break;
  }
  // Cleared before the rows are announced, so that a view asking again in the middle of the
  // insertion does not get the children made twice.
  nodes_[static_cast<std::size_t>(at)].lazy = -1;
  if (rows == 0) return;
  // Both ends are included, so 2 rows are announced as 0 to 1. The range can start at 0 because a
  // deferred node has no children until now. Nodes that Make adds deeper down arrive as part of
  // the new rows and are not announced on their own.
  beginInsertRows(parent, 0, static_cast<int>(rows) - 1);
  Make(at, lazy);
  endInsertRows();
}

QModelIndex ProgramModel::NodeOfProcedure(std::int32_t procedure) const {
  if (procedure < 0 || static_cast<std::size_t>(procedure) >= procedureNodes_.size()) return {};
  // A slot still at -1 becomes an invalid index in IndexOf.
  return IndexOf(procedureNodes_[static_cast<std::size_t>(procedure)]);
}

void ProgramModel::Fetch(const QModelIndex& index) {
  if (canFetchMore(index)) fetchMore(index);
}

std::int32_t ProgramModel::ProcedureOf(const QModelIndex& index) const {
  const Node* node = At(index);
  return node == nullptr ? -1 : node->procedure;
}

QModelIndex ProgramModel::IndexOf(std::int32_t node) const {
  if (node < 0 || static_cast<std::size_t>(node) >= nodes_.size()) return {};
  return createIndex(nodes_[static_cast<std::size_t>(node)].row, 0, static_cast<quintptr>(node));
}

// Hits come as tree nodes first, then strings, then imports, until most is reached. The last two
// are searched in the code index, since their nodes may not have been made yet.
std::vector<ProgramHit> ProgramModel::Find(const QString& text, std::size_t most) const {
  std::vector<ProgramHit> hits;
  if (text.isEmpty()) return hits;
  for (std::size_t k = 0; k < nodes_.size() && hits.size() < most; ++k) {
    const Node& node = nodes_[k];
    const char* what = nullptr;
    switch (node.kind) {
      case ProgramNodeKind::kModule: what = "module"; break;
      case ProgramNodeKind::kControl: what = "control"; break;
      case ProgramNodeKind::kHandler: what = "handler"; break;
      case ProgramNodeKind::kProcedure: what = "procedure"; break;
      case ProgramNodeKind::kDeclare: what = "declare"; break;
      // Strings, imports, calls and callers are passed over even where fetchMore has made them.
      // The first two would otherwise come up twice, and the result would depend on which nodes
      // had been opened.
      default: continue;
    }
    if (node.caption.contains(text, Qt::CaseInsensitive)) {
      QString caption = node.caption;
      // The same event can occur on many controls, so the control's caption is put in front of the
      // handler's.
      if (node.kind == ProgramNodeKind::kHandler && node.parent >= 0)
        caption =
            nodes_[static_cast<std::size_t>(node.parent)].caption + QStringLiteral(", ") + caption;
      hits.push_back(
          {ProgramHit::Kind::kNode, static_cast<std::int32_t>(k), caption, QLatin1String(what)});
    }
  }
  if (code_ == nullptr) return hits;
  for (std::size_t k = 0; k < code_->Strings().size() && hits.size() < most; ++k) {
    const std::string& literal = code_->Strings()[k].facts->text;
    // The literal is searched whole and unescaped, but shown escaped and cut, so the caption of a
    // hit need not contain the text searched for.
    if (FromUtf8(literal).contains(text, Qt::CaseInsensitive))
      hits.push_back({ProgramHit::Kind::kString, static_cast<std::int32_t>(k),
                      CutInMiddle(EscapedText(literal)), QStringLiteral("string")});
  }
  for (std::size_t k = 0; k < code_->Imports().size() && hits.size() < most; ++k) {
    const QString& name = code_->Imports()[k].name;
    if (name.contains(text, Qt::CaseInsensitive))
      hits.push_back({ProgramHit::Kind::kImport, static_cast<std::int32_t>(k),
                      vcl::VisibleLine(name), QStringLiteral("import")});
  }
  return hits;
}

// For a tree hit the item is a node number, for a string or an import a row under its group. Hits
// belong to the tree they were found in, and a search has to be run again after Build or Clear.
// The method is not const because it may first have to fetch the group's rows.
QModelIndex ProgramModel::NodeOf(const ProgramHit& hit) {
  if (hit.kind == ProgramHit::Kind::kNode) return IndexOf(hit.item);
  const std::int32_t group = hit.kind == ProgramHit::Kind::kString ? stringsNode_ : importsNode_;
  const QModelIndex parent = IndexOf(group);
  if (!parent.isValid()) return {};
  Fetch(parent);
  // parent is still good after the fetch, as adding children changes neither the number nor the
  // row of a node that exists.
  return index(hit.item, 0, parent);
}

const ProgramModel::Node* ProgramModel::At(const QModelIndex& index) const {
  // An index of another model carries an internal id that means nothing here, so it is refused
  // before the id is used.
  if (!index.isValid() || index.model() != this) return nullptr;
  const auto at = static_cast<std::size_t>(index.internalId());
  return at < nodes_.size() ? &nodes_[at] : nullptr;
}

QModelIndex ProgramModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const std::vector<std::int32_t>* rows = &top_;
  if (parent.isValid()) {
    const Node* up = At(parent);
    if (up == nullptr) return {};
    rows = &up->children;
  }
  if (static_cast<std::size_t>(row) >= rows->size()) return {};
  // The row counts within the parent, while the id is the node's number in nodes_: with children 7
  // and 9, row 1 gets the id 9.
  return createIndex(row, 0, static_cast<quintptr>((*rows)[static_cast<std::size_t>(row)]));
}

QModelIndex ProgramModel::parent(const QModelIndex& child) const {
  const Node* node = At(child);
  // A node at the top has parent -1 and answers with an invalid index, which is how Qt knows the
  // top level.
  if (node == nullptr || node->parent < 0) return {};
  const Node& up = nodes_[static_cast<std::size_t>(node->parent)];
  return createIndex(up.row, 0, static_cast<quintptr>(node->parent));
}

int ProgramModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(top_.size());
  const Node* node = At(parent);
  return node == nullptr ? 0 : static_cast<int>(node->children.size());
}

int ProgramModel::columnCount(const QModelIndex& /*parent*/) const {
  return 1;
}

QVariant ProgramModel::data(const QModelIndex& index, int role) const {
  const Node* node = At(index);
  if (node == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole: return node->caption;
    // The text is what follows the first equals sign of the first line, and later ones stay:
    // "Text=a=b" gives "a=b".
    case Qt::ToolTipRole:
      // A cut caption shows whole on hover; the rest are shown whole anyway.
      if (node->cut && !node->lines.isEmpty()) return node->lines.first().section('=', 1);
      return {};
    case Qt::DecorationRole: {
      if (node->parent == -1 && node->picture == Pictogram::kProject && !programIcon_.isNull())
        return programIcon_;
      // Each picture is made when first needed and then kept, because PictogramIcon draws anew on
      // each call and views ask for decorations over and over.
      QIcon& icon = icons_[static_cast<std::size_t>(node->picture)];
      if (icon.isNull()) icon = PictogramIcon(node->picture);
      return icon;
    }
    default: return {};
  }
}

QStringList ProgramModel::Lines(const QModelIndex& index) const {
  const Node* node = At(index);
  return node == nullptr ? QStringList() : node->lines;
}

ProgramNodeKind ProgramModel::Kind(const QModelIndex& index) const {
  const Node* node = At(index);
  // An index without a node also answers kGroup, so a caller who must tell the two apart has to
  // test the index first.
  return node == nullptr ? ProgramNodeKind::kGroup : node->kind;
}

QString ProgramModel::ModuleName(const QModelIndex& index) const {
  const Node* node = At(index);
  if (node == nullptr || node->module < 0) return {};
  return modules_[static_cast<std::size_t>(node->module)].name;
}

bool ProgramModel::HasLayout(const QModelIndex& index) const {
  const Node* node = At(index);
  // True on the module's own node alone; the nodes below it share its module number but answer
  // false.
  return node != nullptr && node->kind == ProgramNodeKind::kModule && node->module >= 0 &&
         modules_[static_cast<std::size_t>(node->module)].hasLayout;
}

// Answers with the control's node, or with the module's when it has no control of that name, and
// is invalid only when no module has the name given. The first match wins in both searches.
QModelIndex ProgramModel::FindControl(const QString& module, const QString& control) const {
  for (const ModuleEntry& entry : modules_) {
    if (entry.name != module) continue;
    const Node& node = nodes_[static_cast<std::size_t>(entry.node)];
    for (const std::int32_t child : node.children) {
      const Node& c = nodes_[static_cast<std::size_t>(child)];
      // The name is compared with the node's first line, since the caption also holds the type.
      // Build must therefore keep Name as the first line of a control.
      if (c.kind == ProgramNodeKind::kControl && !c.lines.isEmpty() &&
          c.lines.first() == Line("Name", control))
        return createIndex(c.row, 0, static_cast<quintptr>(child));
    }
    return createIndex(node.row, 0, static_cast<quintptr>(entry.node));
  }
  return {};
}

QModelIndex ProgramModel::Root() const {
  // Build adds the project node before all others and hangs the rest beneath it, so it is the
  // single node at the top, in row 0.
  return top_.empty() ? QModelIndex() : createIndex(0, 0, static_cast<quintptr>(top_.front()));
}

}  // namespace kovrel::ui
