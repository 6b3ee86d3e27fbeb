// kovrel_bench: the analysis, kovrel-dump --json and the window, each timed
// against the I/O floor (the same reads replayed bare) in the same run; and
// kovrel-dump --json --deep and --json --forms against kovrel-dump --json.
//
// Each benchmark iteration times the subject and the floor back to back, in
// alternating order, and the reported ratio is the median of the per-pair
// ratios: load from other processes drifts slowly, so it mostly cancels.
// Times are process CPU time; wall-clock ratios are shown beside them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CodeRuns.h"
#include "LargeRuns.h"
#include "TypeLibraryRuns.h"
#include "UnpackRuns.h"
#include "kovrel/Engine.h"
#include "kovrel/cli/DumpCommand.h"

namespace kovrel::bench {
namespace {

// Targets, as ratios measured in one run. The engine, kovrel-dump and the
// window on the large image have none against the I/O floor or the engine
// alone any more: the floor is now a few block reads, and their goals are
// absolute ones (LargeRuns.cpp).
constexpr double kDeepTarget = 2.0;   // --deep, x the same kovrel-dump --json without it
constexpr double kFormsTarget = 2.0;  // --forms, x the same kovrel-dump --json without it
constexpr double kBytesPerNodeTarget = 600;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times subject against baseline in back-to-back pairs; the "floor"
// counters are the baseline's.
void Versus(benchmark::State& state, const BenchImage* image, const std::function<void()>& subject,
            const std::function<void()>& baseline) {
  // Warm the page cache and the allocator before anything is timed.
  subject();
  baseline();

  std::vector<double> ratios, wallRatios, cpu, wall, floorCpu, floorWall;
  bool floorFirst = true;
  for (auto _ : state) {
    Elapsed floor, time;
    if (floorFirst) {
      floor = Measure(baseline);
      time = Measure(subject);
    } else {
      time = Measure(subject);
      floor = Measure(baseline);
    }
    floorFirst = !floorFirst;
    state.SetIterationTime(time.wall);
    ratios.push_back(time.cpu / floor.cpu);
    wallRatios.push_back(time.wall / floor.wall);
    cpu.push_back(time.cpu);
    wall.push_back(time.wall);
    floorCpu.push_back(floor.cpu);
    floorWall.push_back(floor.wall);
  }
  const double cpuMs = Median(cpu) * 1e3;
  state.counters["cpu_ms"] = cpuMs;
  state.counters["wall_ms"] = Median(wall) * 1e3;
  state.counters["floor_cpu_ms"] = Median(floorCpu) * 1e3;
  state.counters["floor_wall_ms"] = Median(floorWall) * 1e3;
  state.counters["ratio"] = Median(ratios);
  state.counters["wall_ratio"] = Median(wallRatios);
  state.counters["records"] = static_cast<double>(image->reads.size());
  state.counters["bytes_read"] = static_cast<double>(image->bytesRead);
  state.counters["runs_per_s"] = 1e3 / cpuMs;
  state.counters["records_per_s"] = static_cast<double>(image->reads.size()) * 1e3 / cpuMs;
}

void VersusFloor(benchmark::State& state, const BenchImage* image,
                 const std::function<void()>& subject) {
  Versus(state, image, subject, [image] { benchmark::DoNotOptimize(ReplayReads(*image)); });
}

void RunEngine(const BenchImage& image) {
  NullSink sink;
  AnalyzeFile(image.path, sink);
  if (sink.nodes() != image.nodes) throw std::runtime_error("engine run built a different tree");
}

void RunCliJson(const BenchImage& image, std::ostream& out, bool deep = false, bool forms = false) {
  cli::DumpOptions options;
  options.json = true;
  options.deep = deep;
  options.forms = forms;
  options.files = {image.path};
  std::ostringstream err;
  if (cli::RunDump(options, out, err) != cli::kExitCompleted || !out)
    throw std::runtime_error("kovrel-dump --json failed: " + err.str());
}

// Keeps the console output and the numbers for the summary table.
class TableReporter final : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> results;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto& row = results[run.run_name.function_name];
      for (const auto& [key, counter] : run.counters) row[key] = counter.value;
    }
  }
};

struct WindowResult {
  bool ran = false;
  double ratio = 0, wallRatio = 0, viewMs = 0, engineMs = 0, nodes = 0, peakBytes = 0;
};

WindowResult RunWindowBench(const BenchImage& image) {
  WindowResult r;
#ifdef KOVREL_BENCH_WINDOW
  // A process of its own, so its peak memory is the window's alone.
  const std::string command =
      "QT_QPA_PLATFORM=offscreen '" KOVREL_BENCH_WINDOW "' '" + image.path + "'";
  std::cout << "\nwindow: " << command << std::endl;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::cout << "  " << line;
    if (std::sscanf(line,
                    "result ratio=%lf wall_ratio=%lf view_cpu_ms=%lf engine_cpu_ms=%lf "
                    "nodes=%lf peak_bytes=%lf",
                    &r.ratio, &r.wallRatio, &r.viewMs, &r.engineMs, &r.nodes, &r.peakBytes) == 6)
      r.ran = true;
  }
  if (::pclose(pipe) != 0) r.ran = false;
#else
  (void)image;
#endif
  return r;
}

std::string Verdict(double value, double target) {
  return "≤ " + Fixed(target, target < 10 ? 1 : 0) + (value <= target ? " met" : " MISSED");
}

void PrintTable(const TableReporter& reporter, const std::vector<BenchImage>& images,
                const BenchImage& deep, const BenchImage& forms, const WindowResult& window) {
  std::cout << "\nTimes are medians of this process's CPU time (the file is in the page cache, "
               "so a run never waits on the disk); ratios are medians of back-to-back pairs.\n"
               "\n| run | image | nodes | reads/run | bytes read/run | floor ms | ms | ratio | "
               "ratio, wall clock | target | runs/s | records/s |\n"
               "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|\n";
  auto row = [&](const std::string& bench, const std::string& label, const BenchImage& image) {
    const auto found = reporter.results.find(bench);
    if (found == reporter.results.end()) return;
    const auto& c = found->second;
    const double runs = c.at("runs_per_s");
    std::cout << "| " << label << " | " << image.name << " | "
              << Grouped(static_cast<double>(image.nodes)) << " | " << Grouped(c.at("records"))
              << " | " << Grouped(c.at("bytes_read")) << " | " << Fixed(c.at("floor_cpu_ms"), 3)
              << " | " << Fixed(c.at("cpu_ms"), 3) << " | " << Fixed(c.at("ratio"), 2)
              << " × floor | " << Fixed(c.at("wall_ratio"), 2) << " | "
              << "none | " << (runs < 100 ? Fixed(runs, 2) : Grouped(runs)) << " | "
              << Grouped(c.at("records_per_s")) << " |\n";
  };
  for (const BenchImage& image : images) row("engine/" + image.name, "engine", image);
  for (const BenchImage& image : images) row("cli_json/" + image.name, "kovrel-dump --json", image);

  std::cout << "\n| run | image | nodes | kovrel-dump --json ms | with the option ms | ratio | "
               "ratio, wall clock | target |\n|---|---|---:|---:|---:|---:|---:|---|\n";
  auto optionRow = [&](const std::string& bench, const std::string& label, const BenchImage& image,
                       double target) {
    const auto found = reporter.results.find(bench);
    if (found == reporter.results.end()) return;
    const auto& c = found->second;
    std::cout << "| " << label << " | " << image.name << " | "
              << Grouped(static_cast<double>(image.nodes)) << " | "
              << Fixed(c.at("floor_cpu_ms"), 1) << " | " << Fixed(c.at("cpu_ms"), 1) << " | "
              << Fixed(c.at("ratio"), 2) << " × --json | " << Fixed(c.at("wall_ratio"), 2) << " | "
              << Verdict(c.at("ratio"), target) << " |\n";
  };
  optionRow("cli_deep/" + deep.name, "kovrel-dump --json --deep", deep, kDeepTarget);
  optionRow("cli_forms/" + forms.name, "kovrel-dump --json --forms", forms, kFormsTarget);

  if (!window.ran) {
    std::cout << "\nwindow: not measured (built without the window, or its run failed)\n";
    return;
  }
  const double perNode = window.peakBytes / window.nodes;
  std::cout << "\n| window, offscreen | image | nodes | engine alone ms | View → expanded tree ms "
               "| ratio | ratio, wall clock | target | peak bytes/node | target |\n"
               "|---|---|---:|---:|---:|---:|---:|---|---:|---|\n"
            << "| View → expanded tree | large | " << Grouped(window.nodes) << " | "
            << Fixed(window.engineMs, 1) << " | " << Fixed(window.viewMs, 1) << " | "
            << Fixed(window.ratio, 2) << " × engine | " << Fixed(window.wallRatio, 2) << " | "
            << "none | " << Fixed(perNode, 0) << " | " << Verdict(perNode, kBytesPerNodeTarget)
            << " |\n";
}

}  // namespace
}  // namespace kovrel::bench

int main(int argc, char** argv) {
  using namespace kovrel::bench;
  namespace fx = kovrel::fixture;
  benchmark::Initialize(&argc, argv);
  bool window = true;
  bool typeLibrariesOnly = false;  // --typelibs-only: only the folder-of-libraries row
  std::string imagesOnly;          // --images DIR: write the images there and stop, for profiling
  bool codeOnly = false;           // --code-only: the code reading's rows alone
  bool unpackOnly = false;         // --unpack-only: the packed file's rows alone
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-window") {
      window = false;
    } else if (arg == "--typelibs-only") {
      typeLibrariesOnly = true;
    } else if (arg == "--code-only") {
      codeOnly = true;
    } else if (arg == "--unpack-only") {
      unpackOnly = true;
    } else if (arg == "--images" && i + 1 < argc) {
      imagesOnly = argv[++i];
    } else {
      std::cerr << "usage: kovrel_bench [benchmark flags] [--no-window] [--images DIR] "
                   "[--typelibs-only] [--code-only] [--unpack-only]\n";
      return 2;
    }
  }

  std::filesystem::path dir;
  // The real samples, when they are at hand: KOVREL_REAL_SAMPLES, else
  // beside the repository as make bench runs from its root.
  const char* samplesEnv = std::getenv("KOVREL_REAL_SAMPLES");
  const std::filesystem::path samples =
      samplesEnv != nullptr ? samplesEnv : "../shared/real-samples";
  if (!imagesOnly.empty()) {
    dir = imagesOnly;
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }

  if (codeOnly) {
    RunCodeRuns(dir, KOVREL_BENCH_DUMP, samples);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  if (unpackOnly) {
    RunUnpackRuns(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  if (typeLibrariesOnly) {
    RunTypeLibraryRuns(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }

  std::vector<BenchImage> images;
  std::cout << "Writing images to " << dir.string() << " ..." << std::endl;
  images.push_back(PrepareImage("realistic", fx::BuildVbImage(fx::RealisticProject()), dir));
  images.push_back(PrepareImage("large", fx::BuildVbImage(LargeProject()), dir));
  images.push_back(PrepareImage("million", fx::BuildVbImage(MillionControlProject()), dir));
  // The large project again with everything the program description reads.
  const BenchImage deepImage =
      PrepareImage("large-deep", fx::BuildVbImage(LargeProject(true)), dir);
  // And with every form's layout, for --forms.
  const BenchImage formsImage =
      PrepareImage("large-forms", fx::BuildVbImage(LargeFormsProject()), dir);
  for (const BenchImage& image : images)
    std::cout << "  " << image.name << ": " << image.fileBytes << " bytes, " << image.nodes
              << " nodes, " << image.reads.size() << " reads of " << image.bytesRead << " bytes"
              << std::endl;
  if (!imagesOnly.empty()) return 0;

  // Pairs per image: enough for a stable median within a few seconds each.
  const std::map<std::string, benchmark::IterationCount> pairs = {
      {"realistic", 3000}, {"large", 15}, {"million", 5}};
  for (const BenchImage& image : images) {
    benchmark::RegisterBenchmark(("engine/" + image.name).c_str(), VersusFloor, &image,
                                 std::function<void()>([&image] { RunEngine(image); }))
        ->UseManualTime()
        ->Iterations(pairs.at(image.name))
        ->Unit(benchmark::kMillisecond);
  }
  // The kovrel-dump rows' pairs: from run to run a median of 31 moved by
  // two hundredths where one of nine moved by a fifth.
  constexpr benchmark::IterationCount kDumpPairs = 31;
  std::ofstream devNull("/dev/null");
  for (const BenchImage& image : images) {
    if (image.name != "large") continue;
    benchmark::RegisterBenchmark(("cli_json/" + image.name).c_str(), VersusFloor, &image,
                                 std::function<void()>([&] { RunCliJson(image, devNull); }))
        ->UseManualTime()
        ->Iterations(kDumpPairs)
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::RegisterBenchmark(("cli_deep/" + deepImage.name).c_str(), Versus, &deepImage,
                               std::function<void()>([&] { RunCliJson(deepImage, devNull, true); }),
                               std::function<void()>([&] { RunCliJson(deepImage, devNull); }))
      ->UseManualTime()
      ->Iterations(kDumpPairs)
      ->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(
      ("cli_forms/" + formsImage.name).c_str(), Versus, &formsImage,
      std::function<void()>([&] { RunCliJson(formsImage, devNull, false, true); }),
      std::function<void()>([&] { RunCliJson(formsImage, devNull); }))
      ->UseManualTime()
      ->Iterations(kDumpPairs)
      ->Unit(benchmark::kMillisecond);

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  WindowResult windowResult;
  if (window) windowResult = RunWindowBench(images[1]);
  PrintTable(reporter, images, deepImage, formsImage, windowResult);
  std::string windowPath;
#ifdef KOVREL_BENCH_WINDOW
  if (window) windowPath = KOVREL_BENCH_WINDOW;
#endif
  RunLargeRuns(dir, KOVREL_BENCH_DUMP, windowPath);
  RunTypeLibraryRuns(dir);
  RunCodeRuns(dir, KOVREL_BENCH_DUMP, samples);
  RunUnpackRuns(dir);
  benchmark::Shutdown();

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
