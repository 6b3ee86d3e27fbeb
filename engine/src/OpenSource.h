// Where every operation opens what it reads: a path or bytes in memory,
// behind the one InputFile the stages read through.
#pragma once

#include <cstddef>
#include <optional>

#include "InputFile.h"
#include "kovrel/Source.h"

namespace kovrel {

/// The file of a source, open for reading until Close or destruction.
class OpenedSource {
 public:
  /// Throws OpenFailure as InputFile's constructor does for a path; bytes
  /// in memory always open.
  OpenedSource(const Source& source, std::size_t blockSize);
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;

  InputFile& file() { return *file_; }
  /// Closes the file; a failing close is a ReadFailure. Idempotent.
  void Close() { file_->Close(); }

 private:
  std::optional<InputFile> file_;
};

}  // namespace kovrel
