#include "LargeRuns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "BenchSupport.h"
#include "ImageBuilder.h"
#include "ImageSurgery.h"

namespace kovrel::bench {
namespace {

namespace fx = kovrel::fixture;

// Goals, from one run of make bench.
constexpr double kDumpMillionSeconds = 0.5;
// Counted above the peak of a run on the small program, not from zero.
constexpr double kDumpBytesPerNode = 150;
constexpr double kWindowMillionSeconds = 1.0;
constexpr double kWindowBytesPerNode = 200;
// Wall time for the file at the node limit, which has no memory goal.
constexpr double kWindowLimitSeconds = 4.0;
constexpr double kFolderRatio = 0.5;  // x cat of the same files

// Sorts its own copy. An even count gives the upper of the two middle values (1, 2, 3, 4 gives 3);
// an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Met(bool met) {
  return met ? "met" : "MISSED";
}

// The figures mean something only when ran is true; windowRow checks it before it divides by
// nodes.
struct WindowRun {
  bool ran = false;
  double wallMs = 0, cpuMs = 0, nodes = 0, peakBytes = 0, gapMs = 0;
};

WindowRun RunWindow(const std::string& windowPath, const std::string& file) {
  WindowRun r;
  if (windowPath.empty()) return r;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const Child c = RunChild({windowPath, "--until-painted", file}, true);
  std::cout << c.output;
  const auto at = c.output.find("painted ");
  // A failed child or a missing line leaves ran false, so the table says not measured rather than
  // showing zeros.
  if (c.status != 0 || at == std::string::npos) return r;
  // The fields must keep the names and order that UntilPainted prints; fewer than five matches
  // counts as no run.
  r.ran = std::sscanf(c.output.c_str() + at,
                      "painted wall_ms=%lf cpu_ms=%lf nodes=%lf peak_bytes=%lf gap_ms=%lf",
                      &r.wallMs, &r.cpuMs, &r.nodes, &r.peakBytes, &r.gapMs) == 5;
  return r;
}

// The times are medians of CPU time, and ratio is the median of the pairs' ratios, which need not
// equal dumpMs / catMs.
struct Folder {
  std::string label;
  std::size_t files = 0;
  double dumpMs = 0, catMs = 0, ratio = 0;
};

// kovrel-dump --json on the files against cat of them, nine pairs in
// alternating order so that slow drifts in the machine's load cancel.
Folder VersusCat(const std::string& dumpPath, const std::string& label,
                 const std::vector<std::string>& files) {
  std::vector<std::string> dumpArgs = {dumpPath, "--json", "--"};
  std::vector<std::string> catArgs = {"/bin/cat"};
  dumpArgs.insert(dumpArgs.end(), files.begin(), files.end());
  catArgs.insert(catArgs.end(), files.begin(), files.end());
  // One unrecorded run of each, so that the first measured pair does not pay for reading the files
  // into the page cache.
  RunChild(dumpArgs);
  RunChild(catArgs);
  std::vector<double> ratios, dumpMs, catMs;
  for (int i = 0; i < 9; ++i) {
    // Alternating order, so slow drifts in the machine's load cancel.
    Child d, c;
    if (i % 2 == 0) {
      d = RunChild(dumpArgs);
      c = RunChild(catArgs);
    } else {
      c = RunChild(catArgs);
      d = RunChild(dumpArgs);
    }
    // Divided within the pair, whose two runs are neighbours in time and so see much the same
    // load. 40 ms against 100 ms gives 0.4, which meets the 0.5 goal.
    ratios.push_back(d.cpu / c.cpu);
    dumpMs.push_back(d.cpu * 1e3);
    catMs.push_back(c.cpu * 1e3);
  }
  return Folder{label, files.size(), Median(dumpMs), Median(catMs), Median(ratios)};
}

}  // namespace

void RunLargeRuns(const std::filesystem::path& dir, const std::string& dumpPath,
                  const std::string& windowPath) {
  // The files kovrel_make_hostile DIR 1000000 and DIR 4194304 write.
  const std::string million = (dir / "controls_to_the_end.exe").string();
  const std::string limit = (dir / "forms_sharing_one_array.exe").string();
  hostile::ControlsToTheEnd(1'000'000).WriteTo(million);
  // 2,048 × 2,048 gives 4,194,304 controls.
  hostile::FormsSharingOneArray(2048, 2048).WriteTo(limit);
  constexpr double kMillionNodes = 1'000'002;

  // kovrel-dump --json: five runs, the median CPU; memory over a run on a
  // small program, which is the program's own. A child's largest resident
  // size would include this process's, which it starts as a copy of, so
  // GNU time, a small process, starts kovrel-dump and tells it.
  const std::string small = (dir / "realistic.exe").string();
  const std::string peakFile = (dir / "peak.txt").string();
  const auto peakOf = [&](const std::string& file, Child* timed) {
    // GNU time's %M is the largest resident size in kilobytes, hence the factor 1024 below; -o
    // keeps it apart from the program's own output.
    const Child c =
        RunChild({"/usr/bin/time", "-f", "%M", "-o", peakFile, dumpPath, "--json", file});
    if (timed != nullptr) *timed = c;
    // Its last line; a failing run's status comes before it.
    std::ifstream in(peakFile);
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    // An empty or unreadable file leaves last empty, which strtod turns into 0.
    return std::strtod(last.c_str(), nullptr) * 1024;
  };
  const double base = peakOf(small, nullptr);
  std::vector<double> cpu, wall, peak;
  RunChild({dumpPath, "--json", million});  // page cache
  for (int i = 0; i < 5; ++i) {
    Child c;
    peak.push_back(peakOf(million, &c));
    cpu.push_back(c.cpu);
    wall.push_back(c.wall);
  }
  const double dumpCpu = Median(cpu), dumpWall = Median(wall);
  // Subtracting base leaves what the large file added: at the goal of 150 bytes, about 150 MB for
  // 1,000,002 nodes.
  const double dumpPerNode = (Median(peak) - base) / kMillionNodes;

  std::cout << "\nwindow: " << windowPath << " --until-painted (1,000,000 controls)" << std::endl;
  const WindowRun windowMillion = RunWindow(windowPath, million);
  std::cout << "window: " << windowPath << " --until-painted (node limit)" << std::endl;
  const WindowRun windowLimit = RunWindow(windowPath, limit);

  // A folder of generated programs: the sample project in 600 variants,
  // every fifth in the VB5 layout.
  const std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directories(folder);
  std::vector<std::string> files;
  for (int i = 0; i < 600; ++i) {
    fx::ProjectDesc p = i % 5 == 4 ? fx::Vb5Project() : fx::RealisticProject();
    // A name of its own makes each file's content differ, even where the project behind it is the
    // same.
    p.name = "Project" + std::to_string(i);
    std::string name = "p";
    name += std::to_string(i);
    name += ".exe";
    const std::string path = (folder / name).string();
    fx::BuildVbImage(p).WriteTo(path);
    files.push_back(path);
  }
  const Folder generated = VersusCat(dumpPath, "generated programs", files);
  // A folder of one's own, such as real programs: KOVREL_BENCH_FOLDER.
  std::optional<Folder> own;
  if (const char* env = std::getenv("KOVREL_BENCH_FOLDER"); env != nullptr) {
    std::vector<std::string> ownFiles;
    // Takes only the folder's direct regular files. A folder that cannot be opened throws here,
    // before the tables are printed.
    for (const auto& entry : std::filesystem::directory_iterator(env))
      if (entry.is_regular_file()) ownFiles.push_back(entry.path().string());
    // Directory order is unspecified; sorting gives the same argument order from one bench run to
    // the next.
    std::sort(ownFiles.begin(), ownFiles.end());
    if (!ownFiles.empty()) own = VersusCat(dumpPath, env, ownFiles);
  }

  std::cout << "\nLarge files and a folder: each run a process of its own; CPU is its user + "
               "system time, peak memory its largest resident size.\n"
               "\n| run | file | nodes | CPU ms | wall ms | peak bytes/node | target |\n"
               "|---|---|---:|---:|---:|---:|---|\n"
            << "| kovrel-dump --json | 1,000,000 controls | 1,000,002 | " << Fixed(dumpCpu * 1e3, 0)
            << " | " << Fixed(dumpWall * 1e3, 0) << " | " << Fixed(dumpPerNode, 0) << " | ≤ "
            << Fixed(kDumpMillionSeconds * 1e3, 0) << " ms CPU, ≤ " << Fixed(kDumpBytesPerNode, 0)
            << " B: " << Met(dumpCpu <= kDumpMillionSeconds && dumpPerNode <= kDumpBytesPerNode)
            << " |\n";
  // A perNodeTarget of 0 means no memory goal: it is left out of both the verdict and the printed
  // target.
  const auto windowRow = [](const char* label, const WindowRun& w, double seconds,
                            double perNodeTarget) {
    if (!w.ran) {
      std::cout << "| window: View → tree shown | " << label << " | not measured | | | | |\n";
      return;
    }
    // No base is subtracted here, because the window program reports its peak already less the
    // memory it held before View was pressed.
    const double perNode = w.peakBytes / w.nodes;
    // Judged on wall time, the wait a user sees, while the dump is judged on CPU time.
    const bool met = w.wallMs <= seconds * 1e3 && (perNodeTarget == 0 || perNode <= perNodeTarget);
    std::cout << "| window: View → tree shown and painted | " << label << " | " << Grouped(w.nodes)
              << " | " << Fixed(w.cpuMs, 0) << " | " << Fixed(w.wallMs, 0) << " | "
              << Fixed(perNode, 0) << " | ≤ " << Fixed(seconds, 0) << " s"
              << (perNodeTarget != 0 ? ", ≤ " + Fixed(perNodeTarget, 0) + " B" : "") << ": "
              << Met(met) << "; events waited at most " << Fixed(w.gapMs, 0) << " ms |\n";
  };
  windowRow("1,000,000 controls", windowMillion, kWindowMillionSeconds, kWindowBytesPerNode);
  windowRow("node limit (2,048 × 2,048 controls)", windowLimit, kWindowLimitSeconds, 0);
  std::cout << "\n| run | folder | files | kovrel-dump --json CPU ms | cat CPU ms | ratio | target "
               "|\n|---|---|---:|---:|---:|---:|---|\n";
  // Holds pointers to generated and own, so both must stay in place until the loop ends.
  std::vector<const Folder*> folders = {&generated};
  if (own) folders.push_back(&*own);
  for (const Folder* f : folders) {
    std::cout << "| kovrel-dump --json vs cat | " << f->label << " | " << f->files << " | "
              << Fixed(f->dumpMs, 1) << " | " << Fixed(f->catMs, 1) << " | " << Fixed(f->ratio, 2)
              << " × cat | ≤ " << Fixed(kFolderRatio, 1) << ": " << Met(f->ratio <= kFolderRatio)
              << " |\n";
  }
}

}  // namespace kovrel::bench
