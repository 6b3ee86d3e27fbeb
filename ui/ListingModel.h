// A procedure's listing as a table: address, bytes, instruction and
// annotation. Cells are made from the listing's lines when asked for, so a
// listing of any length costs one model reset and nothing per row.
#pragma once

#include <QAbstractTableModel>
#include <QFont>
#include <QString>
#include <memory>

#include "kovrel/Code.h"

namespace kovrel::ui {

class ListingModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kAddress, kBytes, kInstruction, kAnnotation, kColumnCount };

  explicit ListingModel(QObject* parent = nullptr);

  /// The face its links and notes are drawn in, underlined or slanted.
  void SetFont(const QFont& font) { font_ = font; }
  /// Shows listing (none: no rows).
  void SetListing(std::shared_ptr<const Listing> listing);
  const std::shared_ptr<const Listing>& Shown() const { return listing_; }
  /// The line of a row; null outside the listing.
  const ListingLine* Line(int row) const;
  /// The procedure the row's call or jump goes to, if it is one.
  std::optional<std::uint32_t> Target(int row) const;

  /// The nearest row after `from` (before it when backward), going round
  /// the end, whose instruction, note or annotation holds text (any case);
  /// from itself last. -1 when none does.
  int Find(const QString& text, int from, bool forward) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::shared_ptr<const Listing> listing_;
  QFont font_;
};

/// "55 8B EC": the bytes of a line, at most 15.
QString BytesText(const ListingLine& line);

}  // namespace kovrel::ui
