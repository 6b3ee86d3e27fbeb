// Writes the worst-case files of the robustness notes into a folder:
//   kovrel_make_hostile DIR N
// controls_to_the_end.exe  one form, count 0x7FFFFFFF, N control records
// modules_to_the_end.exe   a Module List of N marked descriptors
// forms_sharing_one_array.exe  sqrt(N) list entries naming one form with
//                          sqrt(N) controls: N control nodes from a small file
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovrel_make_hostile: %s\n", e.what());
    return 1;
  }
  return 0;
}
