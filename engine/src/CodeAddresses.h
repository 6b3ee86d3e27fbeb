// Where the code of an object's procedures lies: behind the event thunks or
// P-code stubs its controls' event tables point at, behind the entries of
// its method link table, and (P-code built by VB6) behind its method table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AddressMap.h"
#include "InputFile.h"
#include "ObjectRecords.h"
#include "ReadingRules.h"
#include "kovrel/Program.h"

namespace kovrel {

/// One event slot that holds a handler: which of the object's controls and
/// which of its handlers (ControlFacts) it is, and the address it holds.
struct HandlerSlot {
  std::uint32_t control = 0;
  std::uint32_t handler = 0;
  bool named = false;  // whether the handler's event is a real event name
  std::uint32_t address = 0;
};

/// What the code reader needs of one object, as the description read it.
struct ObjectCode {
  std::string what;  // the object's name in problems
  std::uint32_t objectInfo = 0;
  std::uint32_t methodCount = 0;
  /// The names the file keeps, by method slot, in slot order.
  std::vector<std::pair<std::uint32_t, std::string>> names;
  /// The object's controls as read, which handlers refer to.
  const std::vector<ControlFacts>* controls = nullptr;
  std::vector<HandlerSlot> handlers;
  /// The object information as read, when it could be.
  std::optional<Record<kObjectInfoWithLinksSize>> info;
};

/// Reads the code of a program's objects; one per description, so the bytes
/// near one another are read once.
class CodeAddresses {
 public:
  /// take is called before each table entry or thunk is read; it may throw
  /// to end the description, and that exception passes through Locate.
  CodeAddresses(InputFile& file, const AddressMap& map, CodeKind code, std::function<void()> take);

  /// The object's procedures in address order, folded ones by index, into
  /// out (emptied first). What cannot be used becomes one problem in
  /// problems and is left out. Procedures spare holds (a previous object's,
  /// no longer wanted) are made new for out, keeping the room their names took.
  void Locate(const ObjectCode& object, std::vector<std::string>& problems,
              std::vector<ProcedureFacts>& out, std::vector<ProcedureFacts>& spare);

 private:
  class Reader;  // one object's reading
  // What one path to a procedure found; small, as a program has tens of
  // thousands. The reader of each object keeps them here, and its tables,
  // so the next object reuses the room.
  struct Found {
    std::uint32_t key = 0;
    std::uint32_t order = 0;  // keeps the paths' order among equal keys
    std::uint32_t address = 0;
    std::optional<std::uint32_t> index;
    std::optional<std::uint16_t> pcodeSize;
    const HandlerSlot* handler = nullptr;  // named event whose slot leads here
    bool pcode = false;
    bool sizeOutside = false;  // P-code size (sizeRead) leaves the section
    std::uint16_t sizeRead = 0;
  };
  std::vector<Found> found_;
  std::vector<std::uint32_t> entries_;
  std::vector<std::pair<std::uint32_t, std::size_t>> procedures_;
  // The link entry of each handler found, and what it found there.
  std::vector<std::pair<std::uint32_t, std::size_t>> handlerEntries_;
  InputFile& file_;
  const AddressMap& map_;
  CodeKind code_;
  std::function<void()> take_;
  // Windows on the file, each inside one section's data: an object's
  // thunks, tables and descriptors lie in a few places, each read once.
  struct Window {
    std::vector<std::uint8_t> bytes;
    std::uint32_t address = 0;
    std::uint64_t lastUse = 0;  // 0: holds nothing
    // The addresses of its section, [first, end), for jumps.
    std::uint64_t sectionFirst = 0;
    std::uint64_t sectionEnd = 0;
  };
  std::array<Window, 4> windows_;
  std::uint64_t uses_ = 0;
  Window* last_ = nullptr;  // the window the last bytes came from, which holds them

  /// The size bytes at address when they lie in one section's file data
  /// (with no section table: in the file); nullptr otherwise.
  const std::uint8_t* Bytes(std::uint32_t address, std::size_t size);
  bool InOneSection(std::uint32_t address, std::uint64_t size) const;
  bool SameSection(std::uint32_t a, std::uint32_t b) const;
};

}  // namespace kovrel
