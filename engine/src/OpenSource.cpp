#include "OpenSource.h"

namespace kovrel {

OpenedSource::OpenedSource(const Source& source, std::size_t blockSize) {
  if (source.inMemory()) {
    file_.emplace(source.bytes(), blockSize);
  } else {
    file_.emplace(source.name(), blockSize);
  }
}

}  // namespace kovrel
