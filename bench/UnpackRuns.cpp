/*
 * Times kovrel-dump --json on UPX-packed files against two baselines: a bare read of the unpacked
 * file and the same command run on it. One generated image is written plain and packed by three
 * methods, and each packed file must be described exactly as the plain one before anything is
 * timed. A row divides the subject's median CPU time by the baseline's. Only NRV2E against the
 * bare read has a target, and missing it does not fail the run.
 */
#include "UnpackRuns.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ImageBuilder.h"
#include "UpxPacker.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"
#include "kovrel/cli/DumpCommand.h"

namespace kovrel::bench {
namespace {

namespace fx = kovrel::fixture;

constexpr std::size_t kImageBytes = std::size_t{4} << 20;
constexpr double kTarget = 3.0;  // packed reading, x the unpacked file's
constexpr int kPairs = 15;

// A program with everything the description reads, grown to 4 MB with
// code as a compiler lays it out: frames, calls and jumps between
// procedures, operands, runs of padding.
fx::Image FourMegabyteImage() {
  fx::Image image = fx::BuildVbImage(fx::CodeProject());
  if (image.bytes.size() >= kImageBytes) return image;
  const std::size_t at = fx::AppendPages(image, kImageBytes - image.bytes.size());
  // The fixed seed gives the same image on each run. The low bits of such a generator repeat
  // quickly, so they are shifted out before r % 6 picks a case; results stay below 2^24.
  std::uint32_t seed = 2027;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
  // The 64-byte margin spares the cases bounds checks of their own; the tail stays as AppendPages
  // left it.
  for (std::size_t p = at; p + 64 < image.bytes.size();) {
    const std::uint32_t r = next();
    switch (r % 6) {
      case 0:
        image.PutBytes(p, fx::kPrologue);
        p += fx::kPrologue.size();
        break;
      case 1:
      case 2:
        // r % 6 is 1 or 2 here, so an odd r writes a near call (E8) and an even one a near jump
        // (E9), with a displacement from -131072 to 131071.
        image.Put8(p, r % 2 ? 0xE8 : 0xE9)
            .Put32(p + 1, static_cast<std::uint32_t>(static_cast<std::int32_t>(next() % 0x40000) -
                                                     0x20000));
        p += 5;
        break;
      case 3:
        image.Put8(p, 0x8B).Put8(p + 1, static_cast<std::uint8_t>(0x45 + r % 8));
        p += 3;
        break;
      // When r % 6 is 4, r % 12 is 4 or 10, so the step is 8 or 14 bytes.
      case 4: p += 4 + r % 12; break;  // padding and small operands
      default:
        image.Put32(p, next());
        p += 4;
        break;
    }
  }
  return image;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The output is collected in memory, so no terminal or disk writes enter the timing; err supplies
// the exception's text.
void CliJson(const std::string& path, bool deep) {
  cli::DumpOptions options;
  options.json = true;
  options.deep = deep;
  options.files = {path};
  std::ostringstream out, err;
  if (cli::RunDump(options, out, err) != cli::kExitCompleted)
    throw std::runtime_error("kovrel-dump --json failed on " + path + ": " + err.str());
}

// The whole file read in the engine's 16 KiB blocks, bytes discarded: what
// reading the unpacked file costs at the least.
void ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::vector<char> block(16 << 10);
  std::size_t total = 0;
  for (ssize_t n; (n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(total))) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(fd);
  if (total == 0) throw std::runtime_error("nothing read of " + path);
}

}  // namespace

void RunUnpackRuns(const std::filesystem::path& dir) {
  const fx::Image original = FourMegabyteImage();
  const std::string plainPath = (dir / "unpacked.exe").string();
  original.WriteTo(plainPath);
  std::vector<std::pair<std::string, std::size_t>> packedFiles;
  // NRV2E must stay first, since the last two rows take packedFiles.front() as that file. The
  // names also become the file stems by which the row with the target is recognised.
  for (const auto& [name, method] : {std::pair{"NRV2E", 8}, {"NRV2B", 2}, {"LZMA", 14}}) {
    const fx::PackedImage packed =
        fx::PackUpx(original, {.method = static_cast<std::uint8_t>(method)});
    const std::string path = (dir / (std::string(name) + ".exe")).string();
    packed.file.WriteTo(path);
    packedFiles.emplace_back(path, packed.file.bytes.size());
    // Readings that agree, before anything is timed.
    if (DescribeProgram(path, {}, CodeReading::kLocate) !=
        DescribeProgram(plainPath, {}, CodeReading::kLocate))
      throw std::runtime_error("the packed image is described otherwise than the unpacked one");
  }

  // Runs both once untimed as a warm-up, then in turns, so that slowly drifting load falls on
  // both. Each side gets its own median, so a row shows a ratio of medians, not a median of
  // per-pair ratios.
  const auto pair = [&](const std::function<void()>& subject, const std::function<void()>& floor) {
    subject();
    floor();
    std::vector<double> subjectMs, floorMs;
    for (int i = 0; i < kPairs; ++i) {
      subjectMs.push_back(Measure(subject).cpu * 1e3);
      floorMs.push_back(Measure(floor).cpu * 1e3);
    }
    return std::pair{Median(subjectMs), Median(floorMs)};
  };
  std::cout << "\n| unpacking, a 4 MB image | packed bytes | packed ms | baseline | baseline ms | "
               "ratio | target |\n|---|---:|---:|---|---:|---:|---|\n";
  const auto row = [&](const std::string& what, std::size_t bytes, std::pair<double, double> ms,
                       const std::string& baseline, bool target) {
    // Medians of 12 ms and 5 ms give 2.4, which meets the target of 3; exactly 3 still meets it.
    const double ratio = ms.first / ms.second;
    std::cout << "| " << what << " | " << Grouped(static_cast<double>(bytes)) << " | "
              << Fixed(ms.first, 2) << " | " << baseline << " | " << Fixed(ms.second, 2) << " | "
              << Fixed(ratio, 2) << " | "
              << (target ? "≤ " + Fixed(kTarget, 0) + (ratio <= kTarget ? " met" : " MISSED")
                         : std::string("none"))
              << " |\n";
  };
  const auto whole = [&] { ReadWhole(plainPath); };
  for (const auto& [path, bytes] : packedFiles) {
    const std::string method = std::filesystem::path(path).stem().string();
    row("kovrel-dump --json, " + method, bytes, pair([&] { CliJson(path, false); }, whole),
        "the unpacked file read whole", method == "NRV2E");
  }
  // Both sides of the remaining rows run the same command, so the ratio shows what unpacking adds:
  // 1.5 would mean half as much again.
  const auto& [nrv2e, bytes] = packedFiles.front();
  row("kovrel-dump --json, NRV2E", bytes,
      pair([&] { CliJson(nrv2e, false); }, [&] { CliJson(plainPath, false); }),
      "kovrel-dump --json, unpacked", false);
  row("kovrel-dump --json --deep, NRV2E", bytes,
      pair([&] { CliJson(nrv2e, true); }, [&] { CliJson(plainPath, true); }),
      "kovrel-dump --json --deep, unpacked", false);
}

}  // namespace kovrel::bench
