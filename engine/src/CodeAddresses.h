// Where the code of an object's procedures lies: behind the event thunks or
// P-code stubs its controls' event tables point at, behind the entries of
// its method link table, and (P-code built by VB6) behind its method table.
#pragma once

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

/// One event slot that holds a handler, as the event table gives it.
struct HandlerSlot {
  std::string control;
  std::string event;   // the event's name, or "Event N"
  bool named = false;  // whether event is a real event name
  std::uint32_t address = 0;
};

/// What the code reader needs of one object, as the description read it.
struct ObjectCode {
  std::string what;  // the object's name in problems
  std::uint32_t objectInfo = 0;
  std::uint32_t methodCount = 0;
  /// The names the file keeps, by method slot.
  std::vector<std::pair<std::uint32_t, std::string>> names;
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

  /// The object's procedures in address order, folded ones by index. What
  /// cannot be used becomes one problem in problems and is left out.
  std::vector<ProcedureFacts> Locate(const ObjectCode& object, std::vector<std::string>& problems);

 private:
  class Reader;  // one object's reading
  InputFile& file_;
  const AddressMap& map_;
  CodeKind code_;
  std::function<void()> take_;
  // A window on the file: code near the last read is read again from here.
  std::vector<std::uint8_t> window_;
  std::int64_t windowStart_ = -1;

  const std::uint8_t* Bytes(std::uint32_t address, std::size_t size);
  bool InOneSection(std::uint32_t address, std::uint64_t size) const;
};

}  // namespace kovrel
