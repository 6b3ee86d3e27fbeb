#include "CodeRuns.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "BenchSupport.h"
#include "ImageBuilder.h"

namespace kovrel::bench {
namespace {

namespace fs = std::filesystem;

// Goals, as ratios of CPU time to objdump's on the same file.
constexpr double kCodeRatio = 0.05;    // kovrel-dump --code --json
constexpr double kDisasmRatio = 0.25;  // kovrel-dump --disasm, every procedure
constexpr const char* kObjdump = "/usr/bin/objdump";
// After the name of a packed file, whose row the totals leave out.
constexpr std::string_view kPackedMark = " (UPX-packed)";
// Pairs a row; a run of a small program takes milliseconds.
constexpr int kPairs = 9;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  std::string run, file;
  std::uintmax_t bytes = 0;
  double dumpMs = 0, objdumpMs = 0, ratio = 0, target = 0;
  double plainMs = 0;  // kovrel-dump --json of the same file, without the code
};

// The median CPU of kovrel-dump --json on the file: what a run costs
// before any code is read, process start-up included.
double PlainMs(const std::string& dumpPath, const std::string& file) {
  std::vector<double> ms;
  for (int i = 0; i < kPairs; ++i)
    ms.push_back(RunChild({dumpPath, "--json", "--", file}).cpu * 1e3);
  return Median(ms);
}

// The subject against objdump in back-to-back pairs, in alternating order
// so that slow drifts in the machine's load cancel.
Row Versus(const std::string& run, const std::string& label, const std::string& file,
           const std::vector<std::string>& subject, double target) {
  const std::vector<std::string> objdump = {kObjdump, "-d", "-M", "intel", file};
  RunChild(subject);  // page cache
  RunChild(objdump);
  std::vector<double> ratios, dumpMs, objdumpMs;
  for (int i = 0; i < kPairs; ++i) {
    Child d, o;
    if (i % 2 == 0) {
      d = RunChild(subject);
      o = RunChild(objdump);
    } else {
      o = RunChild(objdump);
      d = RunChild(subject);
    }
    ratios.push_back(d.cpu / o.cpu);
    dumpMs.push_back(d.cpu * 1e3);
    objdumpMs.push_back(o.cpu * 1e3);
  }
  std::error_code ec;
  return Row{
      run,   label, fs::file_size(file, ec), Median(dumpMs), Median(objdumpMs), Median(ratios),
      target};
}

// Whether the file is packed by UPX (its section table names UPX0): objdump
// then decodes the packer's stub, not the program.
bool Packed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find(std::string("UPX0\0", 5)) != std::string::npos;
}

std::vector<fs::path> RealPrograms(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return files;
  for (const auto& folder : fs::directory_iterator(root, ec)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path(), ec)) {
      std::string ext = entry.path().extension().string();
      std::ranges::transform(ext, ext.begin(), [](char c) { return static_cast<char>(c | 0x20); });
      if (entry.is_regular_file() && (ext == ".exe" || ext == ".dll" || ext == ".ocx"))
        files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace

void RunCodeRuns(const fs::path& dir, const std::string& dumpPath, const fs::path& realSamples) {
  std::error_code ec;
  if (!fs::exists(kObjdump, ec)) {
    std::cout << "\ncode: not measured (no " << kObjdump << ")\n";
    return;
  }
  std::vector<std::pair<std::string, fs::path>> files;
  for (const fs::path& f : RealPrograms(realSamples))
    files.emplace_back(f.parent_path().filename().string() + "/" + f.filename().string() +
                           (Packed(f) ? std::string(kPackedMark) : std::string()),
                       f);
  // The large project with its code laid out, as the --deep row reads it.
  const fs::path large = dir / "large-code.exe";
  fixture::BuildVbImage(LargeProject(true)).WriteTo(large.string());
  files.emplace_back("generated large project", large);

  std::vector<Row> rows;
  for (const auto& [label, path] : files) {
    std::cout << "code: " << label << std::endl;
    const std::string file = path.string();
    const double plainMs = PlainMs(dumpPath, file);
    rows.push_back(Versus("kovrel-dump --code --json", label, file,
                          {dumpPath, "--code", "--json", "--", file}, kCodeRatio));
    rows.push_back(Versus("kovrel-dump --disasm", label, file, {dumpPath, "--disasm", "--", file},
                          kDisasmRatio));
    rows[rows.size() - 2].plainMs = rows.back().plainMs = plainMs;
  }

  std::cout
      << "\nThe code reading against objdump -d -M intel on the same file: each run a process "
         "of its own, CPU its user + system time, the median of "
      << kPairs
      << " pairs; ratios are medians of the pairs' ratios.\n"
         "The --json column is kovrel-dump --json on the same file, without the code: "
         "what a run costs before the code is read, process start-up included.\n"
         "\n| run | file | bytes | --json CPU ms | CPU ms | objdump CPU ms | ratio | target |\n"
         "|---|---|---:|---:|---:|---:|---:|---|\n";
  // Over all the real samples objdump reads as they run: the sums of the
  // medians.
  double codeSum = 0, codeObjdump = 0, disasmSum = 0, disasmObjdump = 0, plainSum = 0;
  for (const Row& r : rows) {
    std::cout << "| " << r.run << " | " << r.file << " | " << Grouped(static_cast<double>(r.bytes))
              << " | " << Fixed(r.plainMs, 1) << " | " << Fixed(r.dumpMs, 1) << " | "
              << Fixed(r.objdumpMs, 1) << " | " << Fixed(r.ratio, 3) << " × objdump | ≤ "
              << Fixed(r.target, 2) << ": " << (r.ratio <= r.target ? "met" : "MISSED") << " |\n";
    if (r.file == "generated large project" || r.file.ends_with(kPackedMark)) continue;
    (r.target == kCodeRatio ? codeSum : disasmSum) += r.dumpMs;
    if (r.target == kCodeRatio) plainSum += r.plainMs;
    (r.target == kCodeRatio ? codeObjdump : disasmObjdump) += r.objdumpMs;
  }
  if (codeObjdump > 0) {
    std::cout << "| kovrel-dump --code --json | all real samples not packed | | "
              << Fixed(plainSum, 1) << " | " << Fixed(codeSum, 1) << " | " << Fixed(codeObjdump, 1)
              << " | " << Fixed(codeSum / codeObjdump, 3) << " × objdump | ≤ "
              << Fixed(kCodeRatio, 2) << ": "
              << (codeSum / codeObjdump <= kCodeRatio ? "met" : "MISSED") << " |\n"
              << "| kovrel-dump --disasm | all real samples not packed | | " << Fixed(plainSum, 1)
              << " | " << Fixed(disasmSum, 1) << " | " << Fixed(disasmObjdump, 1) << " | "
              << Fixed(disasmSum / disasmObjdump, 3) << " × objdump | ≤ " << Fixed(kDisasmRatio, 2)
              << ": " << (disasmSum / disasmObjdump <= kDisasmRatio ? "met" : "MISSED") << " |\n";
  } else {
    std::cout << "| | real samples: none at " << realSamples.string() << " | | | | | | |\n";
  }
}

}  // namespace kovrel::bench
