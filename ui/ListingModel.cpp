/*
 * Serves a listing to a Qt table view: the model holds a shared pointer to the listing and turns
 * one line into four cells when the view asks for them. Line is the checked way in from a row
 * number, and data and Target both go through it, so a row outside the listing yields an empty
 * answer. SetListing swaps the pointer inside a model reset. Find walks the same lines, with
 * rowCount as its bound.
 */
#include "ListingModel.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <algorithm>

#include "CodeIndex.h"
#include "VclText.h"

namespace kovrel::ui {
QString BytesText(const ListingLine& line) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t count = std::min<std::size_t>(line.length, 15);
  QString text;
  text.reserve(static_cast<qsizetype>(count * 3));
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 0) text.append(QLatin1Char(' '));
    // High four bits first, then the low four: 0x8B splits into 8 and 11 and is written 8B.
    text.append(QLatin1Char(kDigits[line.bytes[k] >> 4]));
    text.append(QLatin1Char(kDigits[line.bytes[k] & 15]));
  }
  return text;
}

ListingModel::ListingModel(QObject* parent) : QAbstractTableModel(parent) {}

void ListingModel::SetListing(std::shared_ptr<const Listing> listing) {
  beginResetModel();
  listing_ = std::move(listing);
  endResetModel();
}

// The pointer reaches into the listing held here, so it must not be kept past the next SetListing
// unless the caller holds the listing too.
const ListingLine* ListingModel::Line(int row) const {
  if (listing_ == nullptr || row < 0 || static_cast<std::size_t>(row) >= listing_->lines.size())
    return nullptr;
  return &listing_->lines[static_cast<std::size_t>(row)];
}

std::optional<std::uint32_t> ListingModel::Target(int row) const {
  const ListingLine* line = Line(row);
  return line != nullptr ? line->target : std::nullopt;
}

int ListingModel::Find(const QString& text, int from, bool forward) const {
  const int rows = rowCount();
  if (text.isEmpty() || rows == 0) return -1;
  const auto holds = [&text](const std::string& field) {
    return !field.empty() && FromUtf8(field).contains(text, Qt::CaseInsensitive);
  };
  from = std::clamp(from, -1, rows);
  for (int step = 1; step <= rows; ++step) {
    // The remainder is corrected by adding rows because % keeps the sign of a negative number:
    // with 5 rows, 3 steps back from row 1 give -2, and (-2 + 5) % 5 is row 3.
    const int row = ((forward ? from + step : from - step) % rows + rows) % rows;
    const ListingLine& line = listing_->lines[static_cast<std::size_t>(row)];
    if (holds(line.text) || holds(line.annotation)) return row;
  }
  return -1;
}

int ListingModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || listing_ == nullptr) return 0;
  // Qt counts rows in int, so a longer listing is cut at INT32_MAX rows.
  return static_cast<int>(std::min<std::size_t>(listing_->lines.size(), INT32_MAX));
}

int ListingModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant ListingModel::data(const QModelIndex& index, int role) const {
  const ListingLine* line = index.isValid() ? Line(index.row()) : nullptr;
  if (line == nullptr) return {};
  const bool note = line->kind == ListingLine::Kind::kNote;
  const bool link =
      line->target.has_value() && (index.column() == kInstruction || index.column() == kAnnotation);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      switch (index.column()) {
        case kAddress: return role == Qt::DisplayRole ? AddressText(line->address) : QVariant();
        case kBytes: return BytesText(*line);
        case kInstruction: return vcl::VisibleLine(FromUtf8(line->text));
        case kAnnotation: return vcl::VisibleLine(FromUtf8(line->annotation));
        default: return {};
      }
    case Qt::ForegroundRole:
      // The link color wins over the note color, while FontRole can give a cell both underline and
      // italics.
      if (link) return QApplication::palette().brush(QPalette::Link);
      if (note) {
        // Between text and background, as a comment is set apart.
        const QPalette palette = QApplication::palette();
        const QColor text = palette.color(QPalette::Text), base = palette.color(QPalette::Base);
        // Three parts text to two parts background: black text (0) on a white base (255) gives (0
        // * 3 + 255 * 2) / 5 = 102.
        return QColor((text.red() * 3 + base.red() * 2) / 5,
                      (text.green() * 3 + base.green() * 2) / 5,
                      (text.blue() * 3 + base.blue() * 2) / 5);
      }
      return {};
    case Qt::FontRole: {
      if (!link && !note) return {};
      QFont font = font_;
      font.setUnderline(link);
      font.setItalic(note);
      return font;
    }
    default: return {};
  }
}

QVariant ListingModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kAddress: return QStringLiteral("Address");
    case kBytes: return QStringLiteral("Bytes");
    case kInstruction: return QStringLiteral("Instruction");
    case kAnnotation: return QStringLiteral("Annotation");
    default: return {};
  }
}

}  // namespace kovrel::ui
