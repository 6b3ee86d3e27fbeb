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
#include <vector>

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
};

/// A read-only tree of nodes, each with a caption, a picture and its own
/// Key=Value lines. Rebuilt whole from a description; the view learns of it
/// through one model reset.
class ProgramModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit ProgramModel(QObject* parent = nullptr);

  /// Replaces every node by the tree of program; a control's node also
  /// takes the properties its form's layout in forms gives it.
  void Build(const ProgramDescription& program, const FormsDescription& forms);
  /// Build, with the program's own icon (an .ico file's bytes) on the top
  /// node instead of the project pictogram; an empty or unreadable one
  /// leaves the pictogram.
  void Build(const ProgramDescription& program, const FormsDescription& forms,
             const std::vector<std::uint8_t>& icon);
  /// The program's own icon as Build decoded it; null when none.
  const QIcon& ProgramIcon() const { return programIcon_; }
  /// No node at all.
  void Clear();

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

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
    Pictogram picture = Pictogram::kOther;
    ProgramNodeKind kind = ProgramNodeKind::kGroup;
  };
  struct ModuleEntry {
    QString name;
    std::int32_t node = -1;
    bool hasLayout = false;
  };

  std::int32_t Add(std::int32_t parent, QString caption, Pictogram picture, ProgramNodeKind kind,
                   QStringList lines);
  const Node* At(const QModelIndex& index) const;

  std::vector<Node> nodes_;
  std::vector<std::int32_t> top_;
  std::vector<ModuleEntry> modules_;
  mutable std::array<QIcon, kPictogramCount> icons_;
  QIcon programIcon_;
};

}  // namespace kovrel::ui
