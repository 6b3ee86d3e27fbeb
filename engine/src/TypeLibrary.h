// COM type libraries in the MSFT format, as far as the events of a control
// class go: each coclass with its [source] dispinterface's DISPIDs and names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AddressMap.h"
#include "ControlClasses.h"
#include "InputFile.h"
#include "kovrel/TypeLibraries.h"

namespace kovrel {

/// A coclass that raises events.
struct CoclassEvents {
  Guid clsid{};
  std::string progId;  // the library's name, ".", the coclass's name
  Guid eventsIid{};    // its [source] dispinterface
  /// The dispinterface's functions in order: DISPID and name.
  std::vector<std::pair<std::int32_t, std::string>> events;

  /// The event of a DISPID; empty when the interface has none.
  std::string_view EventOf(std::int32_t dispid) const;
};

struct TypeLibraryContents {
  std::string name;
  /// The header's GUID (none where it names none) and version.
  std::optional<Guid> guid;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::vector<CoclassEvents> classes;
  /// Why it or a part of it could not be read; what was read is kept.
  std::optional<std::string> problem;
};

/// The MSFT library of size bytes at start in file (offsets inside it count
/// from start). An SLTG library, or anything else, is refused with a problem.
TypeLibraryContents ReadTypeLibrary(InputFile& file, std::int32_t start, std::uint32_t size);

/// Where the TYPELIB resource (type named "TYPELIB", id 1 or else the first)
/// of a PE image lies in its file: {offset, size}; none when it has none.
/// map is the image's section map.
std::optional<std::pair<std::int32_t, std::uint32_t>> FindTypeLibResource(InputFile& file,
                                                                          std::int32_t peOffset,
                                                                          const AddressMap& map);

/// The library of a file as a folder holds it: a PE image's TYPELIB
/// resource, or a bare .tlb. Nothing when the file holds neither; read
/// failures propagate as ReadFailure.
std::optional<TypeLibraryContents> ReadTypeLibraryFile(InputFile& file);

/// The classes of many libraries, found by CLSID, ProgID or events IID.
struct TypeLibraryIndex {
  std::vector<CoclassEvents> classes;
  std::size_t libraries = 0;
  std::map<Guid, std::size_t> byClsid;
  std::map<std::string, std::size_t> byProgId;  // lower case
  std::map<Guid, std::size_t> byEventsIid;
  /// Per class: its library as an Object line names it (no GUID where the
  /// library's header names none).
  std::vector<ControlLibrary> libraryOf;

  /// Takes a library's classes; the first library to name a class keeps it.
  void Add(TypeLibraryContents&& library, std::string_view file = {});
  /// The class a component names: by CLSID, else ProgID, else either
  /// interface IID as its events interface.
  const CoclassEvents* Find(const Guid& clsid, std::string_view progId, const Guid& iidA,
                            const Guid& iidB) const;
};

}  // namespace kovrel
