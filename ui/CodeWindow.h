// A procedure's annotated listing in a window of its own, "NAME - code":
// address, bytes, instruction and annotation in a fixed-width face, calls
// and jumps to other procedures as links to follow, back and forward
// through what was followed, find, and copy as the command line lists it.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "CodeListings.h"
#include "ListingModel.h"

class QLabel;
class QLineEdit;
class QTableView;

namespace kovrel::ui {

class CodeWindow final : public QWidget {
  Q_OBJECT
 public:
  /// Shows the procedure of listings' index; the listing follows once decoded.
  CodeWindow(CodeListings* listings, std::int32_t procedure, QWidget* parent = nullptr);

  /// The procedure shown now.
  std::int32_t Procedure() const { return procedure_; }
  QTableView* Table() const { return table_; }
  ListingModel* Model() const { return model_; }
  QLabel* Heading() const { return heading_; }
  QLineEdit* FindBox() const { return findBox_; }
  QLabel* FindStatus() const { return findStatus_; }
  /// Whether the listing of the procedure shown has arrived.
  bool Listed() const { return model_->Shown() != nullptr; }

  /// Shows another procedure in this window; Back returns from it.
  void Follow(std::int32_t procedure);
  bool CanGoBack() const { return !back_.empty(); }
  bool CanGoForward() const { return !forward_.empty(); }
  void GoBack();
  void GoForward();
  /// Follows the call or jump of the row, when it goes to a procedure.
  bool FollowRow(int row);
  /// Shows the find bar (Ctrl+F), its text selected for typing over.
  void OpenFind();
  /// Selects the next (or previous) row holding the find box's text.
  void FindNext(bool forward);
  /// The selected rows as the command line lists them.
  QString SelectedText() const;

 private:
  struct Place {
    std::int32_t procedure;
    int row;
  };
  void Show(std::int32_t procedure, int row);
  /// Goes to the last place of from, the place left joining other.
  void Step(std::vector<Place>& from, std::vector<Place>& other);
  void Arrived(std::int32_t procedure);
  /// Selects the next row holding the find box's text; fromCurrent: the
  /// current row counts as next.
  void Find(bool forward, bool fromCurrent);
  void Copy();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QPointer<CodeListings> listings_;
  std::int32_t procedure_ = -1;
  int wantedRow_ = 0;
  std::vector<Place> back_, forward_;
  QLabel* heading_;
  QTableView* table_;
  ListingModel* model_;
  QWidget* findBar_;
  QLineEdit* findBox_;
  QLabel* findStatus_;
};

}  // namespace kovrel::ui
