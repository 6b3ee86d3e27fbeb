// kovrel_unpacked_image FILE: writes the image the analysis reads for FILE
// to standard output: a UPX-packed file's image as unpacked in memory, any
// other file as it is. For checking what a run shows against those bytes
// (scripts/check-real-samples); the analysis itself writes nothing.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "OpenSource.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kovrel_unpacked_image FILE\n", stderr);
    return 2;
  }
  try {
    kovrel::OpenedSource opened(kovrel::Source::Path(argv[1]), kovrel::InputFile::kBlockSize);
    if (!opened.Unpack(kovrel::AnalyzeOptions{})) {
      std::fprintf(stderr, "kovrel_unpacked_image: %s\n", opened.refusal().c_str());
      return 1;
    }
    kovrel::InputFile& file = opened.file();
    std::vector<std::uint8_t> block(1 << 16);
    std::int32_t at = 0;
    // Whole blocks, then the bytes after the last one, one at a time.
    for (std::size_t size = block.size(); size != 0;) {
      try {
        file.Seek(at);
        file.ReadExact(block.data(), size);
      } catch (const kovrel::ReadFailure&) {
        if (size == 1) break;
        size = 1;
        continue;
      }
      if (std::fwrite(block.data(), 1, size, stdout) != size) return 3;
      at += static_cast<std::int32_t>(size);
    }
  } catch (...) {
    std::fputs("kovrel_unpacked_image: cannot read the file\n", stderr);
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 3;
}
