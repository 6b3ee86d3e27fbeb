// The type libraries of the folders a user names, which tell the events of
// ActiveX controls by name. Read once, when a program first needs them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrel {

struct TypeLibraryIndex;  // what the folders' libraries say, for the description

/// A control class's library as a project file's Object line names it.
struct ControlLibrary {
  std::string guid;  // "{6B7E6392-850A-101B-AFC0-4210102A8DA7}"
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::string file;  // the file's name in its folder, "COMCTL32.OCX"

  bool operator==(const ControlLibrary&) const = default;
};

class TypeLibraryFolders {
 public:
  /// The folders are listed (not searched below) and read on first need.
  explicit TypeLibraryFolders(std::vector<std::string> folders);
  ~TypeLibraryFolders();
  TypeLibraryFolders(const TypeLibraryFolders&) = delete;
  TypeLibraryFolders& operator=(const TypeLibraryFolders&) = delete;

  const std::vector<std::string>& folders() const { return folders_; }

  /// Every .ocx, .dll, .tlb and .olb file of the folders, read now unless
  /// it was before; safe from several threads. A file or folder that cannot
  /// be read gives nothing.
  const TypeLibraryIndex& Index() const;
  /// The library of the control class with that ProgID ("Library.Class",
  /// any case), read from the folders if not yet read; none where no
  /// library of the folders names the class (with events) or its GUID.
  std::optional<ControlLibrary> LibraryOfClass(std::string_view progId) const;
  /// Whether Index has read the folders yet.
  bool Read() const;
  /// How many files gave a type library (reads the folders if not yet read).
  std::size_t LibraryCount() const;

  /// The folders of a ':'-separated list, empty entries left out.
  static std::vector<std::string> SplitList(std::string_view list);

 private:
  std::vector<std::string> folders_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<TypeLibraryIndex> index_;
  mutable std::atomic<bool> read_{false};
};

}  // namespace kovrel
