// The Program view's tree: what DescribeProgram tells of a file (runtime,
// Declares, modules, procedures with their code addresses, controls by their
// real class, handlers by their event), held as plain nodes behind one model.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "CodeIndex.h"
#include "ProgramIcons.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"

namespace kovrel::ui {

/// What a node stands for, as far as the window acts on it.
enum class ProgramNodeKind {
  kProject,
  kGroup,
  kDeclare,
  kModule,
  kControl,
  kHandler,
  kProcedure,
  kProblem,
  kCall,    // what a procedure calls
  kString,  // a string literal
  kCaller,  // a procedure that calls, or uses a literal
  kImport,  // an imported or declared function
};

/// What Find in the program found: a node, a literal or a function.
struct ProgramHit {
  enum class Kind { kNode, kString, kImport };
  Kind kind = Kind::kNode;
  std::int32_t item = 0;  // the node, or the index's literal or function
  QString text;           // what matched, as shown
  QString what;           // "procedure", "control", "string", "import", ...
};

/// A read-only tree of nodes, each with a caption, a picture and its own
/// Key=Value lines. Rebuilt whole from a description; the view learns of it
/// through one model reset.
class ProgramModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit ProgramModel(QObject* parent = nullptr);

  /// Replaces every node by the tree of program; a control's node also
  /// takes the properties its form's layout in forms gives it. With code
  /// (read from program), each procedure also tells what it calls, which
  /// strings it uses and who calls it, procedures the code reading found
  /// join their modules, and the program's strings and imports get nodes.
  /// What a procedure, literal or function holds is made when first
  /// expanded.
  void Build(const ProgramDescription& program, const FormsDescription& forms,
             std::shared_ptr<const CodeIndex> code = nullptr);
  /// Build, with the program's own icon (an .ico file's bytes) on the top
  /// node instead of the project pictogram; an empty or unreadable one
  /// leaves the pictogram.
  void Build(const ProgramDescription& program, const FormsDescription& forms,
             const std::vector<std::uint8_t>& icon,
             std::shared_ptr<const CodeIndex> code = nullptr);
  /// The program's own icon as Build decoded it; null when none.
  const QIcon& ProgramIcon() const { return programIcon_; }
  /// No node at all.
  void Clear();

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  /// The code the tree shows; null when none was read.
  const std::shared_ptr<const CodeIndex>& Code() const { return code_; }
  /// The procedure of the code index a node opens (a procedure, a handler,
  /// a call to a procedure, a caller), or -1.
  std::int32_t ProcedureOf(const QModelIndex& index) const;
  /// The node of the code index's procedure; invalid when it has none.
  QModelIndex NodeOfProcedure(std::int32_t procedure) const;
  /// Makes the node's children if they are not made yet.
  void Fetch(const QModelIndex& index);
  /// Names (modules, controls, handlers, procedures, Declares), string
  /// literals and imported functions holding text (any case), at most
  /// `most`, in the tree's order.
  std::vector<ProgramHit> Find(const QString& text, std::size_t most) const;
  /// The node of a hit, its parents' children made as needed.
  QModelIndex NodeOf(const ProgramHit& hit);

  /// The node's Key=Value lines; none for an invalid index.
  QStringList Lines(const QModelIndex& index) const;
  ProgramNodeKind Kind(const QModelIndex& index) const;
  /// The module's name for a module node and every node below it; empty above.
  QString ModuleName(const QModelIndex& index) const;
  /// Whether the node is a module whose layout the file keeps.
  bool HasLayout(const QModelIndex& index) const;
  /// The node of the named control of the named module; the module's node
  /// when it has no such control; invalid when there is no such module.
  QModelIndex FindControl(const QString& module, const QString& control) const;
  /// The one top-level node (the project), or invalid when empty.
  QModelIndex Root() const;

 private:
  struct Node {
    QString caption;
    QStringList lines;
    std::int32_t parent = -1;
    std::int32_t row = 0;
    std::int32_t module = -1;  // index into modules_ for the module and below
    std::vector<std::int32_t> children;
    std::int32_t procedure = -1;  // the code index's procedure it opens
    std::int32_t lazy = -1;       // index into lazy_ while its children wait
    Pictogram picture = Pictogram::kOther;
    ProgramNodeKind kind = ProgramNodeKind::kGroup;
    bool cut = false;  // the caption is cut; its first line's value is whole
  };
  /// Children made when first expanded.
  struct Lazy {
    enum class What { kProcedure, kStrings, kStringUsers, kImports, kImportCallers };
    What what;
    std::int32_t item;  // the procedure, literal or function
  };
  struct ModuleEntry {
    QString name;
    std::int32_t node = -1;
    bool hasLayout = false;
  };

  std::int32_t Add(std::int32_t parent, QString caption, Pictogram picture, ProgramNodeKind kind,
                   QStringList lines);
  const Node* At(const QModelIndex& index) const;
  QModelIndex IndexOf(std::int32_t node) const;
  std::int32_t AddProcedure(std::int32_t parent, const ProcedureCode& code, std::int32_t procedure);
  std::int32_t AddCodeGroup(std::int32_t parent, QString caption,
                            const std::vector<ProcedureCode>& code, std::int32_t& next);
  /// A group of count items whose children are made when it is expanded.
  std::int32_t AddLazyGroup(std::int32_t parent, QString caption, std::size_t count,
                            Lazy::What what);
  std::int32_t AddCaller(std::int32_t parent, std::int32_t procedure, QString suffix);
  /// Makes node's children (what, item) when it is first expanded.
  void Defer(std::int32_t node, Lazy::What what, std::int32_t item);
  void Make(std::int32_t node, const Lazy& lazy);

  std::vector<Node> nodes_;
  std::vector<std::int32_t> top_;
  std::vector<ModuleEntry> modules_;
  std::shared_ptr<const CodeIndex> code_;
  std::vector<Lazy> lazy_;
  std::vector<std::int32_t> procedureNodes_;  // by the code index's procedure
  std::int32_t stringsNode_ = -1, importsNode_ = -1;
  mutable std::array<QIcon, kPictogramCount> icons_;
  QIcon programIcon_;
};

}  // namespace kovrel::ui
