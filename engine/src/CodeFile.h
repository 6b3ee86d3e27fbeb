// What the code reading reads of a file besides the code's instructions:
// the code section's bytes, the imports, the Declares by descriptor, and
// of each module the facts its calls and pools are read by. Read once per
// operation, by the run's rules.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "AddressMap.h"
#include "Imports.h"
#include "InputFile.h"
#include "ProcedureWalk.h"
#include "kovrel/Code.h"

namespace kovrel {

struct ModuleObject {
  OwnClass own;                     // native objects whose calls on themselves can be named
  std::vector<std::uint32_t> pool;  // a P-code module's constant pool entries
  std::uint32_t poolCount = 0;
  bool hasPool = false;
};

/// Room for a code section, left unfilled until read into: the read fills
/// every byte, and zeroing 13 MB first would cost a millisecond.
template <typename T>
struct CodeBytesAllocator {
  using value_type = T;
  CodeBytesAllocator() = default;
  template <typename U>
  CodeBytesAllocator(const CodeBytesAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  bool operator==(const CodeBytesAllocator&) const { return true; }
};
using CodeBytes = std::vector<std::uint8_t, CodeBytesAllocator<std::uint8_t>>;

class CodeFile {
 public:
  /// Most bytes of a code section read; a larger one is read this far.
  static constexpr std::size_t kMaxCodeBytes = std::size_t{256} << 20;

  /// Reads what the description's file holds for its code. Whatever cannot
  /// be read becomes a problem; a ReadFailure of the file passes through.
  void Load(InputFile& file, const AnalyzeOptions& options, const ProgramDescription& description,
            std::vector<std::string>& problems);

  /// Lets go of the code's bytes: view keeps their addresses, not them.
  void ReleaseBytes() {
    CodeBytes().swap(code);
    view.bytes = nullptr;
  }

  AddressMap map;
  CodeBytes code;
  CodeView view;
  ImportTable imports;
  std::vector<DeclareFacts> declares;  // by the index view.declares gives
  std::vector<ModuleObject> objects;   // one per module of the description
};

/// The start every native procedure the description located, in its modules.
std::vector<std::uint32_t> DescribedStarts(const ProgramDescription& description);

}  // namespace kovrel
