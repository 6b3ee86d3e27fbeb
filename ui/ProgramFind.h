// Find in the program: a small window over the Program view that lists the
// names, string literals and imported functions holding the text typed, and
// selects the node of the hit chosen.
#pragma once

#include <QDialog>
#include <vector>

#include "ProgramModel.h"

class QLabel;
class QLineEdit;
class QListWidget;

namespace kovrel::ui {

class ProgramFind final : public QDialog {
  Q_OBJECT
 public:
  /// Hits listed at most.
  static constexpr std::size_t kMostHits = 1000;

  /// Searches model, which must outlive it.
  explicit ProgramFind(ProgramModel* model, QWidget* parent = nullptr);

  QLineEdit* Box() const { return box_; }
  QListWidget* Hits() const { return list_; }
  QLabel* Status() const { return status_; }
  /// Lists the hits of the box's text again (the model may have changed).
  void Search();

 signals:
  /// A hit was chosen (Enter, a click or a double-click): its node.
  void nodeChosen(const QModelIndex& node);

 private:
  void Choose(int row);
  bool eventFilter(QObject* watched, QEvent* event) override;

  ProgramModel* model_;
  QLineEdit* box_;
  QListWidget* list_;
  QLabel* status_;
  std::vector<ProgramHit> hits_;
};

}  // namespace kovrel::ui
