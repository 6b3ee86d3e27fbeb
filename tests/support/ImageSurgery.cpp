/*
 * Reshapes built images for tests, either by relocating everything after a split point or by
 * repeating records at the end. MoveTail is the core of the first kind: it rewrites stored
 * addresses and layout offsets as if the tail had moved, but leaves the bytes in place. Compact
 * then closes the gap in memory, while WriteSparse puts the tail at its new offset on disk. The
 * builders at the end copy one valid record many times and redirect a table pointer to the copies.
 */
#include "ImageSurgery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kovrel::hostile {
namespace {

namespace field = fixture::field;

// Every field of the laid-out records that holds a stored address.
template <typename F>
void ForEachAddressField(const fixture::Layout& at, F&& f) {
  // The callback gets the file offset of the field, not the address stored in it. A record type
  // that gains an address field must be added here, or MoveTail leaves that pointer aimed at the
  // old place.
  f(at.entryPoint + field::kStubOperand);
  f(at.anchorBlock + field::kAnchorProjectStruct);
  f(at.anchorBlock + field::kAnchorProjectInfo);
  f(at.projectStruct + field::kProjectTreeStruct);
  f(at.treeStruct + field::kTreeModuleList);
  for (const auto& m : at.modules) {
    f(m.descriptor + field::kModuleObjectInfo);
    f(m.descriptor + field::kModuleName);
    f(m.objectInfo + field::kFormControlArray);
    for (const auto& c : m.controls) {
      f(c.record + field::kControlEventTable);
      f(c.record + field::kControlName);
      if (c.guid != 0) f(c.record + field::kControlGuid);
    }
  }
  if (!at.programFacts) return;
  f(at.mainStruct + field::kHeaderSubMain);
  f(at.projectStruct + field::kProjectExternals);
  f(at.treeStruct + field::kObjectDescriptors);
  for (std::size_t i = 0; i < at.externalData.size(); ++i) {
    if (at.externalData[i] == 0) continue;
    // Entries are 8 bytes with the address in the second half, so entry 2 has its address at table
    // + 20. Entries without data are skipped.
    f(at.externalTable + 8 * i + 4);
    f(at.externalData[i] + field::kDeclareLibrary);
    f(at.externalData[i] + field::kDeclareFunction);
  }
  for (const auto& m : at.modules) {
    if (m.methodNames == 0) continue;
    f(m.descriptor + field::kModuleMethodNames);
    for (std::size_t k = 0; k < m.methodNameCount; ++k) f(m.methodNames + 4 * k);
  }
}

// Passes references so the callback can change the layout itself. Optional records at offset 0 are
// skipped, which keeps 0 meaning absent.
template <typename F>
void ForEachRecordOffset(fixture::Layout& at, F&& f) {
  for (std::size_t* p :
       {&at.peHeader, &at.entryPoint, &at.mainStruct, &at.anchorBlock, &at.projectInfo,
        &at.projectStruct, &at.treeStruct, &at.moduleList, &at.listEnd})
    f(*p);
  for (auto& m : at.modules) {
    f(m.descriptor);
    f(m.name);
    f(m.objectInfo);
    for (auto& c : m.controls) {
      f(c.record);
      f(c.name);
      f(c.eventTable);
      if (c.guid != 0) f(c.guid);
    }
    if (m.methodNames != 0) f(m.methodNames);
  }
  if (at.externalTable != 0) f(at.externalTable);
  for (std::size_t& data : at.externalData)
    if (data != 0) f(data);
}

// One past the last byte that some read of a complete run needs.
std::size_t NeededEnd(const fixture::Layout& at) {
  // Takes the furthest end over the records, so the result does not depend on the order in which
  // they were laid out.
  std::size_t end = std::max({at.mainStruct + 0x140, at.projectInfo + 304, at.projectStruct + 36,
                              at.treeStruct + 52, at.listEnd + 48});
  for (const auto& m : at.modules) {
    end = std::max({end, m.name + 256, m.objectInfo + 108});
    for (const auto& c : m.controls)
      end = std::max({end, c.record + 40, c.name + 256, c.eventTable + 64});
  }
  // The program description reads records and texts the run never needs.
  if (at.programFacts) end = std::max(end, at.contentEnd + 256);
  return end;
}

}  // namespace

// Until the bytes are moved to match, the returned layout describes the final file and not the
// positions in image.bytes.
SplitImage MoveTail(const fixture::Image& image, std::size_t split, std::uint64_t tailOffset) {
  SplitImage out{image, split, tailOffset};
  fixture::Image& img = out.image;
  // Moving from 0x1000 down to 0x200 gives 0xFFFFF200, and adding that in 32 bits subtracts 0xE00.
  const auto delta = static_cast<std::uint32_t>(tailOffset - split);  // wraps on purpose
  const std::size_t size = img.bytes.size();
  // The upper bound leaves values that point outside the image as they were, so deliberately wild
  // pointers survive the move.
  const auto moves = [&](std::uint32_t offset) { return offset >= split && offset < size; };

  // The entry point is a plain file offset; everything else is an address.
  const std::size_t entryField = img.at.peHeader + field::kPeEntryPoint;
  if (const std::uint32_t ep = img.Get32(entryField); moves(ep)) img.Put32(entryField, ep + delta);
  ForEachAddressField(img.at, [&](std::size_t f) {
    const std::uint32_t address = img.Get32(f);
    if (moves(address - fixture::kBase)) img.Put32(f, address + delta);
  });
  // Has to come after the address pass, which finds its fields through the old offsets while the
  // bytes are still in their old places.
  ForEachRecordOffset(img.at, [&](std::size_t& offset) {
    if (offset >= split) offset = static_cast<std::size_t>(offset - split + tailOffset);
  });
  return out;
}

fixture::Image Compact(const fixture::Image& image) {
  // The builder starts the code at 0x1000; the headers end well before 0x200.
  constexpr std::size_t kCodeStart = 0x1000;
  constexpr std::size_t kHeadersEnd = 0x200;
  fixture::Image trimmed = image;
  // The needed end is measured with the original offsets, so trimming comes before the move
  // changes them.
  trimmed.TruncateAt(NeededEnd(image.at));
  SplitImage moved = MoveTail(trimmed, kCodeStart, kHeadersEnd);
  fixture::Image& img = moved.image;
  // Removes 0xE00 bytes, which brings the bytes into line with the shifted layout: what was at
  // 0x1A2C is now at 0xC2C.
  img.bytes.erase(img.bytes.begin() + kHeadersEnd, img.bytes.begin() + kCodeStart);
  return img;
}

void WriteSparse(const SplitImage& split, const std::string& path, std::uint64_t fileSize) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const auto& bytes = split.image.bytes;
  // When the tail moves down, the head stops where the tail will begin. Otherwise a short tail
  // would leave old head bytes showing after it.
  const std::size_t headSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(split.split, split.tailOffset));
  // One pwrite may store only part of the data, so the loop continues from where it stopped. A
  // return of 0 counts as failure, which also prevents endless looping.
  const auto writeAt = [&](const std::uint8_t* data, std::size_t n, std::uint64_t at) {
    while (n > 0) {
      const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
      at += static_cast<std::uint64_t>(w);
    }
    return true;
  };
  bool ok = writeAt(bytes.data(), std::min(headSize, bytes.size()), 0);
  // The range between head and tail is never written. It reads back as zeros and, where the file
  // system supports holes, takes no disk space, so a huge tail offset stays cheap.
  if (ok && split.split < bytes.size())
    ok = writeAt(bytes.data() + split.split, bytes.size() - split.split, split.tailOffset);
  const std::uint64_t end =
      split.tailOffset + (bytes.size() > split.split ? bytes.size() - split.split : 0);
  // Only ever lengthens the file; a fileSize at or below the written end has no effect.
  if (ok && fileSize > end) ok = ::ftruncate(fd, static_cast<off_t>(fileSize)) == 0;
  // The descriptor is closed before any throw, and an error reported by close counts as a failed
  // write.
  if (::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

namespace {

// Returns a separate copy, which AppendCopies depends on: inserting a vector's own elements while
// it grows would read through invalid iterators. The range must lie within the image.
std::vector<std::uint8_t> Slice(const fixture::Image& img, std::size_t at, std::size_t size) {
  return {img.bytes.begin() + static_cast<std::ptrdiff_t>(at),
          img.bytes.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

// Appends n copies of a record; returns where the first one went.
std::size_t AppendCopies(fixture::Image& img, const std::vector<std::uint8_t>& record,
                         std::size_t n) {
  const std::size_t at = img.bytes.size();
  img.bytes.reserve(at + record.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    img.bytes.insert(img.bytes.end(), record.begin(), record.end());
  return at;
}

fixture::Image OneForm() {
  fixture::ProjectDesc p;
  p.modules = {{fixture::kKindForm,
                "Form1",
                {{fixture::kCommandButton, "Command1", fixture::Addr(0x1A2C), 0}},
                {}}};
  return fixture::BuildVbImage(p);
}

}  // namespace

fixture::Image ControlsToTheEnd(std::size_t n) {
  fixture::Image img = OneForm();
  const auto& form = img.at.modules[0];
  const auto record = Slice(img, form.controls[0].record, 40);
  // The claimed count is far above any practical n, so the records run out at the end of the image
  // before the count does.
  img.Put32(form.objectInfo + field::kFormControlCount, 0x7FFFFFFF);
  img.Put32(form.objectInfo + field::kFormControlArray,
            fixture::Addr(AppendCopies(img, record, n)));
  return img;
}

fixture::Image ModulesToTheEnd(std::size_t n) {
  fixture::ProjectDesc p;
  p.modules = {{fixture::kKindModule, "Module1", {}, {}}};
  fixture::Image img = fixture::BuildVbImage(p);
  // The copies keep the original's stored addresses, so each one leads to the same name and object
  // info. Nothing is appended after the last to end the list.
  const auto descriptor = Slice(img, img.at.modules[0].descriptor, 48);
  img.Put32(img.at.treeStruct + field::kTreeModuleList,
            fixture::Addr(AppendCopies(img, descriptor, n)));
  return img;
}

// The work grows with the product while the file grows with the sum: 1000 forms and 1000 controls
// add 88,048 bytes but describe a million controls.
fixture::Image FormsSharingOneArray(std::size_t forms, std::size_t controls) {
  fixture::Image img = OneForm();
  const auto& form = img.at.modules[0];
  const auto descriptor = Slice(img, form.descriptor, 48);
  const auto record = Slice(img, form.controls[0].record, 40);
  img.Put32(img.at.treeStruct + field::kTreeModuleList,
            fixture::Addr(AppendCopies(img, descriptor, forms)));
  // The list ends at the first control record: its bytes 4..7 are not the marker.
  img.Put32(form.objectInfo + field::kFormControlCount, static_cast<std::uint32_t>(controls));
  // These copies must directly follow the descriptors, because their first bytes are what ends the
  // module list.
  img.Put32(form.objectInfo + field::kFormControlArray,
            fixture::Addr(AppendCopies(img, record, controls)));
  // Leaves room for a full 48-byte descriptor read at the list's end even when there is just one
  // 40-byte control record.
  img.PadTo(img.bytes.size() + 48);
  return img;
}

}  // namespace kovrel::hostile
