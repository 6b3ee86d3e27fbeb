// The type libraries of the folders a user names, which tell the events of
// ActiveX controls by name. Read once, when a program first needs them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kovrel {

struct TypeLibraryIndex;  // what the folders' libraries say, for the description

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
