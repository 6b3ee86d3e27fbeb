#include "FormPictures.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <string_view>

#include "kovrel/formats/ProjectWriter.h"

namespace kovrel::ui {
namespace {

// Larger images are not decoded: no form keeps one, and a hostile file
// could ask for gigabytes.
constexpr int kMaxPixels = 4096 * 4096;

// Each file extension a picture is written with: the format's name shown,
// and the Qt image reader that decodes it (none: shown undecoded).
struct PictureFormat {
  std::string_view extension;
  const char* name;
  const char* reader;
};
constexpr PictureFormat kFormats[] = {
    {"bmp", "BMP", "bmp"}, {"ico", "ICO", "ico"},   {"cur", "CUR", "cur"},
    {"gif", "GIF", "gif"}, {"jpg", "JPEG", "jpeg"}, {"wmf", "WMF", nullptr},
};

}  // namespace

DecodedPicture FormPictures::Decode(std::span<const std::uint8_t> value) {
  const formats::PictureImage image = formats::ImageOfPicture(value);
  const std::string_view ext = image.extension;
  DecodedPicture out;
  const char* reader = nullptr;
  for (const PictureFormat& f : kFormats) {
    if (ext != f.extension) continue;
    out.format = QString::fromLatin1(f.name);
    reader = f.reader;
    break;
  }
  if (reader == nullptr || image.bytes.empty()) return out;
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(image.bytes.data()),
                                             static_cast<qsizetype>(image.bytes.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader r(&buffer, reader);
  const QSize size = r.size();
  if (size.isValid() && static_cast<qint64>(size.width()) * size.height() > kMaxPixels) return out;
  out.image = r.read();
  if (!out.image.isNull() &&
      static_cast<qint64>(out.image.width()) * out.image.height() > kMaxPixels)
    out.image = QImage();
  return out;
}

FormPictures::FormPictures(const FormLayout& layout) {
  const auto each = [&](int control, const std::vector<FormProperty>& properties) {
    for (const FormProperty& p : properties) {
      if (p.kind != FormProperty::Kind::kPicture) continue;
      pictures_.push_back({control, std::string(p.name), Decode(layout.BytesOf(p.bytes))});
    }
  };
  each(-1, layout.properties);
  for (std::size_t i = 0; i < layout.controls.size(); ++i)
    each(static_cast<int>(i), layout.controls[i].properties);
}

const DecodedPicture* FormPictures::Find(int control, std::string_view property) const {
  // Entries come in control order: the form's, then each control's.
  auto it = std::lower_bound(pictures_.begin(), pictures_.end(), control,
                             [](const Entry& e, int c) { return e.control < c; });
  for (; it != pictures_.end() && it->control == control; ++it)
    if (it->property == property) return &it->picture;
  return nullptr;
}

}  // namespace kovrel::ui
