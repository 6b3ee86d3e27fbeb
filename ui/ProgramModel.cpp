#include "ProgramModel.h"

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

bool KeepsLayout(ModuleKind kind) {
  return kind == ModuleKind::kForm || kind == ModuleKind::kMdiForm ||
         kind == ModuleKind::kUserControl || kind == ModuleKind::kPropertyPage;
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

void ProgramModel::Build(const ProgramDescription& program) {
  beginResetModel();
  nodes_.clear();
  top_.clear();
  modules_.clear();

  const QString name =
      program.project.name.empty() ? QStringLiteral("(no project)") : Text(program.project.name);
  const auto runtime = RuntimeName(program.runtime);
  const auto code = CodeKindName(program.code);
  const std::int32_t root =
      Add(-1, name, Pictogram::kProject, ProgramNodeKind::kProject,
          {
              Line("Name", name),
              Line("Runtime", runtime.empty() ? QStringLiteral("unknown") : Text(runtime)),
              Line("Code", code.empty() ? QStringLiteral("unknown") : Text(code)),
              Line("Sub Main", program.subMain ? Hex(static_cast<std::uint32_t>(*program.subMain))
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
    modules_.push_back({moduleName, -1, KeepsLayout(m.kind)});
    const auto moduleIndex = static_cast<std::int32_t>(modules_.size() - 1);
    const std::int32_t moduleNode =
        Add(root, moduleName, PictogramOfModule(m.kind), ProgramNodeKind::kModule,
            {Line("Name", moduleName), Line("Kind", Text(ModuleKindName(m.kind))),
             Line("Procedures", QString::number(m.procedureCount)),
             Line("Controls", QString::number(m.controls.size()))});
    nodes_[static_cast<std::size_t>(moduleNode)].module = moduleIndex;
    modules_.back().node = moduleNode;

    for (const ControlFacts& c : m.controls) {
      const QString controlName = Text(c.name);
      const QString type = c.type.empty() ? QStringLiteral("unknown") : Text(c.type);
      QStringList lines{Line("Name", controlName), Line("Type", type)};
      for (const HandlerFacts& h : c.handlers)
        lines.append(Text(h.event) + QLatin1Char('=') + Hex(static_cast<std::uint32_t>(h.offset)));
      const std::int32_t control =
          Add(moduleNode, controlName + QStringLiteral(" (") + type + QLatin1Char(')'),
              PictogramOfControl(c.type), ProgramNodeKind::kControl, std::move(lines));
      for (const HandlerFacts& h : c.handlers) {
        const QString event = Text(h.event);
        const QString offset = Hex(static_cast<std::uint32_t>(h.offset));
        Add(control, event + QStringLiteral(" at ") + offset, Pictogram::kHandler,
            ProgramNodeKind::kHandler,
            {Line("Event", event), Line("Control", controlName), Line("Offset", offset)});
      }
    }

    if (!m.procedures.empty()) {
      const std::int32_t group =
          Add(moduleNode, QStringLiteral("Procedures"), Pictogram::kGroup, ProgramNodeKind::kGroup,
              {Line("Count", QString::number(m.procedures.size()))});
      int index = 0;
      for (const std::string& procedure : m.procedures) {
        const QString procedureName = Text(procedure);
        Add(group, procedureName, Pictogram::kProcedure, ProgramNodeKind::kProcedure,
            {Line("Name", procedureName), Line("Index", QString::number(index++))});
      }
    }
  }

  if (!program.problems.empty()) {
    const std::int32_t group =
        Add(root, QStringLiteral("Problems"), Pictogram::kProblem, ProgramNodeKind::kGroup,
            {Line("Count", QString::number(program.problems.size()))});
    for (const std::string& problem : program.problems) {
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
