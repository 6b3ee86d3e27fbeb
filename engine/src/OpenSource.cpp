#include "OpenSource.h"

#include "UpxImage.h"

namespace kovrel {

OpenedSource::OpenedSource(const Source& source, std::size_t blockSize) : blockSize_(blockSize) {
  if (source.inMemory()) {
    file_.emplace(source.bytes(), blockSize);
  } else {
    file_.emplace(source.name(), blockSize);
  }
}

bool OpenedSource::Unpack(const AnalyzeOptions& options) {
  if (options.literal || !options.unpack) return true;
  UpxReading reading = ReadUpxImage(*file_);
  switch (reading.outcome) {
    case UpxReading::Outcome::kNotPacked: return true;
    case UpxReading::Outcome::kRefused:
      refusal_ = "Packed with UPX, but its data do not unpack (" + reading.reason + ").";
      return false;
    case UpxReading::Outcome::kUnpacked: break;
  }
  image_ = std::move(reading.image);
  unpacked_.emplace(image_, blockSize_);
  packing_ = std::move(reading.facts);
  return true;
}

void OpenedSource::Close() {
  if (unpacked_) unpacked_->Close();
  file_->Close();
}

std::string PackedLine(const PackingFacts& facts) {
  std::string line = "Packed with " + facts.packer;
  if (facts.version) line += " " + *facts.version;
  line += " (" + facts.method + ", ";
  line += facts.filter != 0 ? "filter " + HexText(facts.filter) : std::string("no filter");
  line += "): read unpacked in memory.";
  return line;
}

}  // namespace kovrel
