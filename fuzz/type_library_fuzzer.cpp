// libFuzzer target: any bytes as a type library, bare and as a PE file's
// TYPELIB resource. Aborts when the reader breaks one of its rules:
// - it returns whatever the bytes hold, a problem being its only complaint
//   (the file reader may also fail a read of the PE headers);
// - what it gives is backed by the bytes: each event took a DISPID and a
//   name offset of four bytes each, each name at most 255 bytes, each
//   ProgID is the library's name, a dot and the class's name.
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "InputFile.h"
#include "TypeLibrary.h"

namespace {

void CheckContents(const kovrel::TypeLibraryContents& lib, std::size_t size) {
  std::size_t events = 0;
  for (const kovrel::CoclassEvents& c : lib.classes) {
    Check(c.progId.starts_with(lib.name + "."), "a ProgID without its library's name", c.progId);
    Check(c.progId.size() <= lib.name.size() + 1 + 255, "a class name too long");
    for (const auto& [dispid, name] : c.events) {
      (void)dispid;
      Check(name.size() <= 255, "an event name too long");
    }
    events += c.events.size();
  }
  Check(events * 8 <= size, "more events than the bytes hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovrel;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    InputFile file(bytes);
    CheckContents(ReadTypeLibrary(file, 0, static_cast<std::uint32_t>(size)), size);
  } catch (...) {
    Broken("an exception left the library reader");
  }
  try {
    InputFile file(bytes);
    if (const auto lib = ReadTypeLibraryFile(file)) CheckContents(*lib, size);
  } catch (const ReadFailure&) {
    // The DOS or PE header cut short: no library.
  } catch (...) {
    Broken("an exception other than a read failure left the file reader");
  }
  return 0;
}
