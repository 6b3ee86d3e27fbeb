/*
 * Measures how much wall time a folder of type libraries adds to DescribeProgram. The folder and a
 * one-form program are written first, tied together by ids that ClassGuid computes alike for both,
 * so the event's name is found in the last library's last class. Every run, timed or not, checks
 * that name and throws on a mismatch. Runs without and with the folder are timed back to back, and
 * the median of their differences is held against the target; a miss is only printed.
 */
#include "TypeLibraryRuns.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ComFixtures.h"
#include "kovrel/Engine.h"
#include "kovrel/Program.h"
#include "kovrel/TypeLibraries.h"

namespace kovrel::bench {
namespace {

namespace fx = kovrel::fixture;

constexpr std::size_t kFiles = 200;
constexpr std::size_t kClassesPerFile = 12;
constexpr std::size_t kEventsPerClass = 60;
constexpr double kTargetMs = 50;
constexpr int kPairs = 21;

// The class number fills one byte and WriteFolder passes c + 0x80 for the events interface, so the
// two kinds of id stay apart only up to 128 classes a file. File 199, class 11 starts with C7 00
// 0B, its interface with C7 00 8B.
fx::Guid ClassGuid(std::size_t file, std::size_t cls) {
  fx::Guid g = fx::TestGuid(0x40);
  g[0] = static_cast<std::uint8_t>(file);
  g[1] = static_cast<std::uint8_t>(file >> 8);
  g[2] = static_cast<std::uint8_t>(cls);
  return g;
}

void Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Each file a control library as a Windows system folder holds: a few
// coclasses, each with a source interface of a few dozen events.
std::uintmax_t WriteFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::uintmax_t bytes = 0;
  for (std::size_t f = 0; f < kFiles; ++f) {
    fx::TypeLibraryDesc lib;
    lib.name = "Lib" + std::to_string(f);
    for (std::size_t c = 0; c < kClassesPerFile; ++c) {
      fx::CoclassDesc& cls = lib.classes.emplace_back();
      cls.name = "Control" + std::to_string(c);
      cls.clsid = ClassGuid(f, c);
      cls.eventsName = "__" + cls.name;
      cls.eventsIid = ClassGuid(f, c + 0x80);
      // Numbers start at 1 but names at 0, so number 3 is SomethingHappened2, the name
      // RunTypeLibraryRuns checks for.
      for (std::size_t e = 0; e < kEventsPerClass; ++e)
        cls.events.emplace_back(static_cast<std::int32_t>(e + 1),
                                "SomethingHappened" + std::to_string(e));
    }
    const auto file = fx::BuildTypeLibraryPe(fx::BuildTypeLibrary(lib).bytes);
    Write(folder / ("LIB" + std::to_string(f) + ".OCX"), file);
    bytes += file.size();
  }
  return bytes;
}

// A form with one control of the last file's last class, whose handler at
// slot 9 only that library names.
std::filesystem::path WriteProgram(const std::filesystem::path& dir) {
  fx::ProjectDesc p;
  p.programFacts = true;
  p.code = true;
  p.anchor = 0x20;
  p.modules = {
      {fx::kKindForm,
       "Form1",
       {{11 << 16, "ctl", fx::kBase + 0x1400, 0, {{9, fx::kBase + 0x1420}}, fx::TestGuid(0xA0)}},
       {}}};
  fx::Image image = fx::BuildVbImage(p);
  const std::size_t f = kFiles - 1, c = kClassesPerFile - 1;
  // No file in the folder is called LIB.OCX; the two ClassGuid values tie this entry to LIB199.OCX
  // and must match what WriteFolder put there.
  fx::AddComponentTable(image, {{"LIB.OCX",
                                 "Lib.Control",
                                 "Control",
                                 ClassGuid(f, c),
                                 fx::TestGuid(0x11),
                                 ClassGuid(f, c + 0x80),
                                 fx::TestGuid(0xA0),
                                 fx::TestGuid(0xB0),
                                 {3, 7}}});
  const std::filesystem::path path = dir / "activex.exe";
  image.WriteTo(path.string());
  return path;
}

// Sorts a copy, so the caller's samples keep their order. v must not be empty; of 21 samples it
// returns index 10.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void RunTypeLibraryRuns(const std::filesystem::path& dir) {
  const std::filesystem::path folder = dir / "typelibs";
  const std::uintmax_t folderBytes = WriteFolder(folder);
  const std::string program = WriteProgram(dir).string();
  const auto describe = [&](bool withFolder) {
    AnalyzeOptions options;
    // A new set each time: its folder is read within the run, as a
    // kovrel-dump run reads it once.
    if (withFolder)
      options.typeLibraries =
          std::make_shared<const TypeLibraryFolders>(std::vector<std::string>{folder.string()});
    const ProgramDescription d = DescribeProgram(program, options, CodeReading::kLocate);
    // Without the folder the event has only its slot number; a real name there would mean the
    // plain runs are no baseline.
    const std::string want = withFolder ? "SomethingHappened2" : "Event 9";
    if (d.modules.empty() || d.modules[0].controls.empty() ||
        d.modules[0].controls[0].handlers.size() != 2 ||
        d.modules[0].controls[0].handlers[1].event != want)
      throw std::runtime_error("the type-library run named the event otherwise than " + want);
  };
  describe(true);  // the page cache and the allocator warm
  describe(false);
  std::vector<double> added, plain, with;
  for (int i = 0; i < kPairs; ++i) {
    const Elapsed a = Measure([&] { describe(false); });
    const Elapsed b = Measure([&] { describe(true); });
    plain.push_back(a.wall * 1e3);
    with.push_back(b.wall * 1e3);
    // The median of these can differ from the gap between the other two medians: plain 10, 12, 30
    // and with 15, 14, 31 give differences 5, 2, 1, so 2, while the medians 12 and 15 lie 3 apart.
    added.push_back((b.wall - a.wall) * 1e3);
  }
  const double ms = Median(added);
  std::cout << "\n| type libraries | files | bytes | without ms | with the folder ms | added ms "
               "| target |\n|---|---:|---:|---:|---:|---:|---|\n"
            << "| --deep of a program with an ActiveX control, --typelibs FOLDER | " << kFiles
            << " | " << Grouped(static_cast<double>(folderBytes)) << " | "
            << Fixed(Median(plain), 2) << " | " << Fixed(Median(with), 2) << " | " << Fixed(ms, 2)
            << " | ≤ " << Fixed(kTargetMs, 0) << (ms <= kTargetMs ? " met" : " MISSED") << " |\n";
}

}  // namespace kovrel::bench
