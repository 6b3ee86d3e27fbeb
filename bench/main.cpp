// kovrel_bench: the analysis, kovrel-dump --json and the window, each timed
// against the I/O floor (the same reads replayed bare) in the same run.
//
// Each benchmark iteration times the subject and the floor back to back, in
// alternating order, and the reported ratio is the median of the per-pair
// ratios: load from other processes drifts slowly, so it mostly cancels.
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
#include "kovrel/Engine.h"
#include "kovrel/cli/DumpCommand.h"

namespace kovrel::bench {
namespace {

// Targets, as ratios measured in one run.
constexpr double kEngineTarget = 1.3;  // x the I/O floor
constexpr double kCliTarget = 3.0;     // x the I/O floor
constexpr double kWindowTarget = 3.0;  // x the engine alone
constexpr double kBytesPerNodeTarget = 600;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void VersusFloor(benchmark::State& state, const BenchImage* image,
                 const std::function<void()>& subject) {
  // Warm the page cache and the allocator before anything is timed.
  subject();
  benchmark::DoNotOptimize(ReplayReads(*image));

  std::vector<double> ratios, subjectTimes, floorTimes;
  bool floorFirst = true;
  for (auto _ : state) {
    double floor = 0, time = 0;
    if (floorFirst) {
      floor = Seconds([&] { benchmark::DoNotOptimize(ReplayReads(*image)); });
      time = Seconds(subject);
    } else {
      time = Seconds(subject);
      floor = Seconds([&] { benchmark::DoNotOptimize(ReplayReads(*image)); });
    }
    floorFirst = !floorFirst;
    state.SetIterationTime(time);
    ratios.push_back(time / floor);
    subjectTimes.push_back(time);
    floorTimes.push_back(floor);
  }
  const double ms = Median(subjectTimes) * 1e3;
  state.counters["ms"] = ms;
  state.counters["floor_ms"] = Median(floorTimes) * 1e3;
  state.counters["ratio"] = Median(ratios);
  state.counters["records"] = static_cast<double>(image->reads.size());
  state.counters["bytes_read"] = static_cast<double>(image->bytesRead);
  state.counters["runs_per_s"] = 1e3 / ms;
  state.counters["records_per_s"] = static_cast<double>(image->reads.size()) * 1e3 / ms;
}

void RunEngine(const BenchImage& image) {
  NullSink sink;
  AnalyzeFile(image.path, sink);
  if (sink.nodes() != image.nodes) throw std::runtime_error("engine run built a different tree");
}

void RunCliJson(const BenchImage& image, std::ostream& out) {
  cli::DumpOptions options;
  options.json = true;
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
  double viewMs = 0, engineMs = 0, peakBytes = 0, nodes = 0, firstViewMs = 0;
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
                    "result view_ms=%lf first_view_ms=%lf engine_ms=%lf nodes=%lf peak_bytes=%lf",
                    &r.viewMs, &r.firstViewMs, &r.engineMs, &r.nodes, &r.peakBytes) == 5)
      r.ran = true;
  }
  if (::pclose(pipe) != 0) r.ran = false;
#else
  (void)image;
#endif
  return r;
}

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Grouped(double v) {
  const std::string digits = Fixed(v, 0);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

void PrintTable(const TableReporter& reporter, const std::vector<BenchImage>& images,
                const WindowResult& window) {
  std::cout << "\n| run | image | nodes | reads/run | bytes read/run | floor ms | ms | "
               "ratio | target | runs/s | records/s |\n"
               "|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|\n";
  auto row = [&](const std::string& bench, const std::string& label, const BenchImage& image,
                 double target) {
    const auto found = reporter.results.find(bench);
    if (found == reporter.results.end()) return;
    const auto& c = found->second;
    const double ratio = c.at("ratio");
    std::cout << "| " << label << " | " << image.name << " | "
              << Grouped(static_cast<double>(image.nodes)) << " | " << Grouped(c.at("records"))
              << " | " << Grouped(c.at("bytes_read")) << " | " << Fixed(c.at("floor_ms"), 3)
              << " | " << Fixed(c.at("ms"), 3) << " | " << Fixed(ratio, 2) << " × floor | ≤ "
              << Fixed(target, 1) << " " << (ratio <= target ? "met" : "MISSED") << " | "
              << (c.at("runs_per_s") < 100 ? Fixed(c.at("runs_per_s"), 2)
                                           : Grouped(c.at("runs_per_s")))
              << " | " << Grouped(c.at("records_per_s")) << " |\n";
  };
  for (const BenchImage& image : images)
    row("engine/" + image.name, "engine", image, kEngineTarget);
  for (const BenchImage& image : images)
    row("cli_json/" + image.name, "kovrel-dump --json", image, kCliTarget);

  const BenchImage* large = nullptr;
  for (const BenchImage& image : images)
    if (image.name == "large") large = &image;
  if (window.ran && large != nullptr) {
    const double ratio = window.viewMs / window.engineMs;
    const double perNode = window.peakBytes / window.nodes;
    std::cout
        << "\n| window, offscreen | image | nodes | engine alone ms | View → expanded tree ms "
           "(first press) | ratio | target | peak bytes/node | target |\n"
           "|---|---|---:|---:|---:|---:|---|---:|---|\n"
        << "| View → expanded tree | " << large->name << " | " << Grouped(window.nodes) << " | "
        << Fixed(window.engineMs, 2) << " | " << Fixed(window.viewMs, 2) << " ("
        << Fixed(window.firstViewMs, 2) << ") | " << Fixed(ratio, 2) << " × engine | ≤ "
        << Fixed(kWindowTarget, 1) << " " << (ratio <= kWindowTarget ? "met" : "MISSED") << " | "
        << Fixed(perNode, 0) << " | ≤ " << Fixed(kBytesPerNodeTarget, 0) << " "
        << (perNode <= kBytesPerNodeTarget ? "met" : "MISSED") << " |\n";
  } else {
    std::cout << "\nwindow: not measured (built without the window, or its run failed)\n";
  }
}

}  // namespace
}  // namespace kovrel::bench

int main(int argc, char** argv) {
  using namespace kovrel::bench;
  namespace fx = kovrel::fixture;
  benchmark::Initialize(&argc, argv);
  bool window = true;
  std::string imagesOnly;  // --images DIR: write the images there and stop, for profiling
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-window") {
      window = false;
    } else if (arg == "--images" && i + 1 < argc) {
      imagesOnly = argv[++i];
    } else {
      std::cerr << "usage: kovrel_bench [benchmark flags] [--no-window] [--images DIR]\n";
      return 2;
    }
  }

  std::filesystem::path dir;
  if (!imagesOnly.empty()) {
    dir = imagesOnly;
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }

  std::vector<BenchImage> images;
  std::cout << "Writing images to " << dir.string() << " ..." << std::endl;
  images.push_back(PrepareImage("realistic", fx::BuildVbImage(fx::RealisticProject()), dir));
  images.push_back(PrepareImage("large", fx::BuildVbImage(LargeProject()), dir));
  images.push_back(PrepareImage("million", fx::BuildVbImage(MillionControlProject()), dir));
  for (const BenchImage& image : images)
    std::cout << "  " << image.name << ": " << image.fileBytes << " bytes, " << image.nodes
              << " nodes, " << image.reads.size() << " reads of " << image.bytesRead << " bytes"
              << std::endl;
  if (!imagesOnly.empty()) return 0;

  // Pairs per image: enough for a stable median within a few seconds each.
  const std::map<std::string, benchmark::IterationCount> pairs = {
      {"realistic", 3000}, {"large", 15}, {"million", 3}};
  for (const BenchImage& image : images) {
    benchmark::RegisterBenchmark(("engine/" + image.name).c_str(), VersusFloor, &image,
                                 std::function<void()>([&image] { RunEngine(image); }))
        ->UseManualTime()
        ->Iterations(pairs.at(image.name))
        ->Unit(benchmark::kMillisecond);
  }
  std::ofstream devNull("/dev/null");
  for (const BenchImage& image : images) {
    if (image.name != "large") continue;
    benchmark::RegisterBenchmark(("cli_json/" + image.name).c_str(), VersusFloor, &image,
                                 std::function<void()>([&] { RunCliJson(image, devNull); }))
        ->UseManualTime()
        ->Iterations(9)
        ->Unit(benchmark::kMillisecond);
  }

  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  WindowResult windowResult;
  if (window) windowResult = RunWindowBench(images[1]);
  PrintTable(reporter, images, windowResult);
  benchmark::Shutdown();

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
