// The pictures one form keeps (its Picture and Icon, each control's
// Picture, DownPicture, MouseIcon), each decoded once by Qt's image readers
// (BMP, ICO, CUR, GIF, JPEG). A Windows metafile, which Qt has no reader
// for, is kept as a label only.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/Forms.h"

namespace kovrel::ui {

struct DecodedPicture {
  /// Null when the image could not be drawn (a metafile, a broken image).
  QImage image;
  /// "BMP", "ICO", "CUR", "GIF", "JPEG", "WMF", or "" for no known format.
  QString format;
};

class FormPictures {
 public:
  explicit FormPictures(const FormLayout& layout);

  /// The form's own picture (control -1) or a control's, by its property's
  /// name; nullptr where it has none.
  const DecodedPicture* Find(int control, std::string_view property) const;
  /// How many pictures were decoded, drawable or not.
  std::size_t Count() const { return pictures_.size(); }

  /// One picture value as the layout keeps it (u32 size, "lt", u32 image
  /// size, the image).
  static DecodedPicture Decode(std::span<const std::uint8_t> value);

 private:
  struct Entry {
    int control;
    std::string property;
    DecodedPicture picture;
  };
  std::vector<Entry> pictures_;
};

}  // namespace kovrel::ui
