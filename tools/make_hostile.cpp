// Writes the worst-case files of the robustness notes into a folder:
//   kovrel_make_hostile DIR N
// controls_to_the_end.exe  one form, count 0x7FFFFFFF, N control records
// modules_to_the_end.exe   a Module List of N marked descriptors
// forms_sharing_one_array.exe  sqrt(N) list entries naming one form with
//                          sqrt(N) controls: N control nodes from a small file
// hostile_names.exe        names of every byte value, terminal escapes and
//                          the bytes that decode to C1 controls
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "ImageSurgery.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kovrel_make_hostile DIR N\n");
    return 2;
  }
  const std::string dir = argv[1];
  const auto n = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  try {
    using namespace kovrel::hostile;
    std::filesystem::create_directories(dir);
    ControlsToTheEnd(n).WriteTo(dir + "/controls_to_the_end.exe");
    ModulesToTheEnd(n).WriteTo(dir + "/modules_to_the_end.exe");
    FormsSharingOneArray(side, side).WriteTo(dir + "/forms_sharing_one_array.exe");

    std::string everyByte;
    for (int b = 1; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    kovrel::fixture::ProjectDesc p = kovrel::fixture::RealisticProject();
    p.name = everyByte;
    p.modules[0].name = "\x1b[2J\x1b]0;title\x07\r\nERROR: internal error.";
    p.modules[0].controls[0].name = "\x81\x8d\x8f\x90\x9d\x85\x9b[31m";
    p.modules[0].controls[1].name = everyByte;
    kovrel::fixture::BuildVbImage(p).WriteTo(dir + "/hostile_names.exe");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovrel_make_hostile: %s\n", e.what());
    return 1;
  }
  return 0;
}
