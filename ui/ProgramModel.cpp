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

QString Text(std::string_view utf8) {
  return vcl::VisibleLine(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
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
  return key;
}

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
      const bool text = c.type == "TextBox" || c.type == "ComboBox";
      lines.append(Line(text ? "Text" : "Caption", Text(*c.caption)));
    }
    const auto twips = [&lines](const char* key, const std::optional<std::int32_t>& value) {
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
  QString name;
  if (code.name) {
    name = Text(*code.name);
  } else if (code.index) {
    name = QStringLiteral("proc_%1").arg(*code.index);
  } else {
    name = QStringLiteral("proc_") + Hex(code.address).rightJustified(8, QLatin1Char('0'));
  }
  return name;
}

QString Address(std::uint32_t address) {
  return Hex(address).rightJustified(8, QLatin1Char('0'));
}

}  // namespace

ProgramModel::ProgramModel(QObject* parent) : QAbstractItemModel(parent) {}

void ProgramModel::Clear() {
  beginResetModel();
  nodes_.clear();
  top_.clear();
  modules_.clear();
  endResetModel();
}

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
    Node& up = nodes_[static_cast<std::size_t>(parent)];
    node.module = up.module;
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
                         const std::vector<std::uint8_t>& icon) {
  QIcon decoded;
  if (!icon.empty()) {
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(icon.data()),
                                               static_cast<qsizetype>(icon.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // Every size the icon has, so the tree picks the one it draws at.
    QImageReader reader(&buffer, "ico");
    for (int i = 0; i < std::max(1, reader.imageCount()) && i < 16; ++i) {
      if (i > 0 && !reader.jumpToNextImage()) break;
      const QImage image = reader.read();
      if (!image.isNull() && image.width() <= 256 && image.height() <= 256)
        decoded.addPixmap(QPixmap::fromImage(image));
    }
  }
  Build(program, forms);
  programIcon_ = decoded;
  if (!top_.empty()) emit dataChanged(Root(), Root(), {Qt::DecorationRole});
}

void ProgramModel::Build(const ProgramDescription& program, const FormsDescription& forms) {
  programIcon_ = QIcon();
  beginResetModel();
  nodes_.clear();
  top_.clear();
  modules_.clear();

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

  for (const ModuleFacts& m : program.modules) {
    const QString moduleName = Text(m.name);
    const FormLayout* layout = LayoutOf(forms, m.name);
    modules_.push_back({moduleName, -1, layout != nullptr});
    const auto moduleIndex = static_cast<std::int32_t>(modules_.size() - 1);
    const std::int32_t moduleNode =
        Add(root, moduleName, PictogramOfModule(m.kind), ProgramNodeKind::kModule,
            {Line("Name", moduleName), Line("Kind", Text(ModuleKindName(m.kind))),
             Line("Procedures", QString::number(m.procedureCount)),
             Line("Controls", QString::number(m.controls.size()))});
    nodes_[static_cast<std::size_t>(moduleNode)].module = moduleIndex;
    modules_.back().node = moduleNode;

    // A handler's code is the procedure named Control_Event.
    const auto codeOf = [&m](const std::string& control,
                             const std::string& event) -> const ProcedureFacts* {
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
        const ProcedureFacts* code = codeOf(c.name, h.event);
        lines.append(Text(HandlerLabel(h)) + QLatin1Char('=') +
                     (code != nullptr
                          ? Address(code->address)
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
        if (const ProcedureFacts* code = codeOf(c.name, h.event)) {
          caption += QStringLiteral(" at ") + Address(code->address);
          handlerLines.append(Line("Procedure", ProcedureCaption(*code)));
          handlerLines.append(Line("Address", Address(code->address)));
          handlerLines.append(Line("Offset", Hex(static_cast<std::uint32_t>(code->offset))));
        }
        handlerLines.append(Line("Thunk offset", thunk));
        Add(control, caption, Pictogram::kHandler, ProgramNodeKind::kHandler,
            std::move(handlerLines));
      }
    }

    // The located procedures in address order, then the names the file
    // keeps for procedures it does not locate.
    std::vector<std::pair<std::string, int>> unlocated;
    for (std::size_t k = 0; k < m.procedures.size(); ++k) {
      const std::string& kept = m.procedures[k];
      const bool located =
          std::any_of(m.code.begin(), m.code.end(),
                      [&kept](const ProcedureFacts& p) { return p.name && *p.name == kept; });
      if (!located) unlocated.emplace_back(kept, static_cast<int>(k));
    }
    if (!m.code.empty() || !unlocated.empty()) {
      const std::int32_t group =
          Add(moduleNode, QStringLiteral("Procedures"), Pictogram::kGroup, ProgramNodeKind::kGroup,
              {Line("Count", QString::number(m.code.size() + unlocated.size()))});
      for (const ProcedureFacts& code : m.code) {
        const QString procedureName = ProcedureCaption(code);
        QStringList lines{Line("Name", procedureName)};
        if (code.index) lines.append(Line("Index", QString::number(*code.index)));
        lines.append(Line("Address", Address(code.address)));
        lines.append(Line("Offset", Hex(static_cast<std::uint32_t>(code.offset))));
        lines.append(
            Line("Code", code.pcode ? QStringLiteral("p-code") : QStringLiteral("native")));
        if (code.pcodeSize) lines.append(Line("P-code size", QString::number(*code.pcodeSize)));
        Add(group, procedureName + QStringLiteral(" at ") + Address(code.address),
            Pictogram::kProcedure, ProgramNodeKind::kProcedure, std::move(lines));
      }
      for (const auto& [kept, index] : unlocated) {
        const QString procedureName = Text(kept);
        Add(group, procedureName, Pictogram::kProcedure, ProgramNodeKind::kProcedure,
            {Line("Name", procedureName), Line("Index", QString::number(index))});
      }
    }
  }

  // Both readers tell why a file is not a VB program; once is enough.
  std::vector<std::string> problems = program.problems;
  const auto addProblem = [&problems](const std::string& text) {
    if (std::find(problems.begin(), problems.end(), text) == problems.end())
      problems.push_back(text);
  };
  for (const std::string& text : forms.problems) addProblem(text);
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

const ProgramModel::Node* ProgramModel::At(const QModelIndex& index) const {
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
  return createIndex(row, 0, static_cast<quintptr>((*rows)[static_cast<std::size_t>(row)]));
}

QModelIndex ProgramModel::parent(const QModelIndex& child) const {
  const Node* node = At(child);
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
    case Qt::DecorationRole: {
      if (node->parent == -1 && node->picture == Pictogram::kProject && !programIcon_.isNull())
        return programIcon_;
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
  return node == nullptr ? ProgramNodeKind::kGroup : node->kind;
}

QString ProgramModel::ModuleName(const QModelIndex& index) const {
  const Node* node = At(index);
  if (node == nullptr || node->module < 0) return {};
  return modules_[static_cast<std::size_t>(node->module)].name;
}

bool ProgramModel::HasLayout(const QModelIndex& index) const {
  const Node* node = At(index);
  return node != nullptr && node->kind == ProgramNodeKind::kModule && node->module >= 0 &&
         modules_[static_cast<std::size_t>(node->module)].hasLayout;
}

QModelIndex ProgramModel::FindControl(const QString& module, const QString& control) const {
  for (const ModuleEntry& entry : modules_) {
    if (entry.name != module) continue;
    const Node& node = nodes_[static_cast<std::size_t>(entry.node)];
    for (const std::int32_t child : node.children) {
      const Node& c = nodes_[static_cast<std::size_t>(child)];
      if (c.kind == ProgramNodeKind::kControl && !c.lines.isEmpty() &&
          c.lines.first() == Line("Name", control))
        return createIndex(c.row, 0, static_cast<quintptr>(child));
    }
    return createIndex(node.row, 0, static_cast<quintptr>(entry.node));
  }
  return {};
}

QModelIndex ProgramModel::Root() const {
  return top_.empty() ? QModelIndex() : createIndex(0, 0, static_cast<quintptr>(top_.front()));
}

}  // namespace kovrel::ui
