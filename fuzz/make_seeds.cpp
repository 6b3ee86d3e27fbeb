// Writes the seed corpus of analyze_file_fuzzer and describe_program_fuzzer:
// compact images from the fixture builder, one per ending of a run and per
// record a run or a description can break at.
// With a second folder, also the seeds of form_layout_fuzzer: each layout
// of the forms sample, broken ways of it, and the sample itself; with a
// third, type_library_fuzzer's: a library bare and in a PE, and broken ways.
//   kovrel_fuzz_seeds DIR [LAYOUT_DIR [TYPELIB_DIR]]
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ComFixtures.h"
#include "ImageBuilder.h"
#include "ImageSurgery.h"
#include "UpxPacker.h"

using namespace kovrel::fixture;
using kovrel::hostile::Compact;

namespace {

// The pokes and cuts in main address this project by position: module 0 is the form with two
// controls, module 1 the standard module, module 2 the class. Reordering them, or dropping a
// control, would aim those seeds at other records or past the end of a list.
ProjectDesc SmallProject() {
  ProjectDesc p;
  p.name = "P";
  p.modules = {
      {kKindForm, "F", {{kTextBox, "T", kBase + 0x1234, 0}, {0x170040, "X", 0, kBase + 0x20}}, {}},
      {kKindModule, "M", {}, {}},
      {kKindClass, "C", {}, {}},
  };
  return p;
}

class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}
  void Write(const std::string& name, const Image& image) { image.WriteTo(dir_ + "/" + name); }

 private:
  std::string dir_;
};

// Writes the forms sample whole, once more with a false form count, and then cuts each module's
// layout out of it as a file of its own. The fuzzer takes input that does not start with "MZ" as
// bare layout bytes, so these slices reach the decoder directly.
void WriteLayoutSeeds(const std::string& dir) {
  SeedWriter out(dir);
  ProjectDesc forms = FormsProject();
  forms.fileAlignment = 0x200;  // small without the 4 KiB gap
  const Image image = BuildVbImage(forms);
  out.Write("forms", image);
  Image countMax = image;
  // 65535 forms are claimed, more than the 20000 items form_layout_fuzzer allows for one file and
  // more than the sample's table holds.
  countMax.Put16(image.at.mainStruct + field::kHeaderFormCount, 0xFFFF);
  out.Write("forms_count_max", countMax);
  for (std::size_t i = 0; i < forms.modules.size(); ++i) {
    // The builder's offsets are in the order of the description's modules, so one index serves
    // both lists.
    const auto& m = image.at.modules[i];
    // An offset of 0 marks a module that has no layout to cut out.
    if (m.layout == 0) continue;
    Image layout;
    // Both ends are file offsets and the second is exclusive: a layout at 0x1000 of 0x80 bytes
    // takes 0x1000 up to 0x107F.
    layout.bytes.assign(image.bytes.begin() + static_cast<std::ptrdiff_t>(m.layout),
                        image.bytes.begin() + static_cast<std::ptrdiff_t>(m.layout + m.layoutSize));
    out.Write("layout_" + forms.modules[i].name, layout);
    // The walk breaking off in the middle of the nesting.
    Image cut = layout;
    // Half the size leaves the start intact, so decoding gets some way in before the bytes run
    // out.
    cut.TruncateAt(layout.bytes.size() / 2);
    out.Write("layout_cut_" + forms.modules[i].name, cut);
  }
}

// The first class is also what main's deep_activex seed refers to: its GUIDs 0x10 and 0x20 and its
// member ids 4 and -600 are repeated in the component table there. Change them in both places or
// the two no longer match.
TypeLibraryDesc SeedLibrary() {
  TypeLibraryDesc lib;
  lib.name = "L";
  lib.classes = {{"G", TestGuid(0x10), "E", TestGuid(0x20), {{4, "A"}, {-600, "B"}}},
                 {"T", TestGuid(0x30), "F", TestGuid(0x40), {{1, "C"}}, false}};
  return lib;
}

void WriteTypeLibrarySeeds(const std::string& dir) {
  // The bytes are wrapped in an Image only to use its WriteTo; its offsets stay unset and must not
  // be used.
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    Image image;
    image.bytes = bytes;
    image.WriteTo(dir + "/" + name);
  };
  const BuiltTypeLibrary lib = BuildTypeLibrary(SeedLibrary());
  write("library", lib.bytes);
  write("library_pe", BuildTypeLibraryPe(lib.bytes));
  // Each broken library starts from a new copy of the good one, so the two faults are not mixed in
  // one file.
  BuiltTypeLibrary loop = lib;
  loop.Put32(loop.references + 12, 0);
  write("reference_loop", loop.bytes);
  BuiltTypeLibrary many = lib;
  // Type records are 0x64 bytes apart and the field is 0x18 into one. For a type index of 2 that
  // is 0xC8 + 0x18 = 0xE0 past typeInfos. Written as a u32, 0xFFFF fills the low half and zeroes
  // the high half.
  many.Put32(many.typeInfos + many.classTypes[0].second * 0x64 + 0x18, 0xFFFF);
  write("members_many", many.bytes);
}

}  // namespace

// Exits with 2 on a wrong number of arguments, 1 when building or writing throws, and 0 otherwise.
// The seeds go out as they are built, so those written before a failure stay in the folder.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: kovrel_fuzz_seeds DIR [LAYOUT_DIR [TYPELIB_DIR]]\n");
    return 2;
  }
  try {
    SeedWriter out(argv[1]);
    const Image realistic = Compact(BuildVbImage(RealisticProject()));
    const Image small = Compact(BuildVbImage(SmallProject()));
    // at refers into small, and the tables below take their offsets from it. small must therefore
    // stay unmodified, and each variant is made on a copy.
    const Layout& at = small.at;
    out.Write("realistic", realistic);
    out.Write("small", small);
    out.Write("no_modules", Compact(BuildVbImage(ProjectDesc{})));
    // 512-byte alignment needs the section table; already small.
    const Image vb5 = BuildVbImage(Vb5Project());
    out.Write("vb5_aligned_512", vb5);
    Image twoSections = vb5;
    // The count alone would make the reader take whatever follows the first header as a second
    // one. The next line gives that place a name; the rest of the header stays as the builder left
    // it.
    twoSections.Put16(twoSections.at.peHeader + field::kPeSectionCount, 2);
    twoSections.PutBytes(twoSections.at.sectionTable + field::kSectionHeaderSize, ".data");
    out.Write("vb5_two_sections", twoSections);
    out.Write("not_vb", BuildNonVbPe().TruncateAt(0x1100));
    out.Write("win16", BuildNeImage());

    // Each structural stop.
    const struct {
      // Each row overwrites four bytes, whatever the width of the field it aims at. 0x69 at the
      // entry point, for instance, also zeroes the three bytes after it. An address of 0 lies
      // below the image base, so the file offset worked out from it is negative. 0x7FFFFFFF is the
      // largest signed count, and 0xFFFFFFFF reads as -1 when signed.
      const char* name;
      // A position in the file, not an address in the loaded program.
      std::size_t offset;
      std::uint32_t value;
    } pokes[] = {
        {"stop_not_mz", 0, 0x00005A4E},
        {"stop_not_pe", at.peHeader, 0x00004551},
        {"stop_no_push", at.entryPoint, 0x00000069},
        {"stop_no_vb5", at.mainStruct, 0x21364256},
        {"stop_no_anchor", at.anchorBlock, 0x11111111},
        {"stop_tree_marker", at.treeStruct + field::kTreeMarker, 0},
        // Negative offsets and odd values where the walk reads them.
        {"negative_object_info", at.modules[1].descriptor + field::kModuleObjectInfo, 0},
        {"negative_event_table", at.modules[0].controls[0].record + field::kControlEventTable, 0},
        {"negative_project_info", at.anchorBlock + field::kAnchorProjectInfo, 0x3FFFFF},
        {"count_max", at.modules[0].objectInfo + field::kFormControlCount, 0x7FFFFFFF},
        {"count_negative", at.modules[0].objectInfo + field::kFormControlCount, 0xFFFFFFFF},
        {"list_marked_to_end", at.listEnd + field::kModuleMarker, 0xFFFFFFFF},
        {"unknown_kind", at.modules[1].descriptor + field::kModuleKind, 0x18082},
        {"unknown_type", at.modules[0].controls[0].record + field::kControlType, 5},
    };
    for (const auto& p : pokes) {
      // A new copy for each row, so that one seed holds one fault and the run gets as far as that
      // record before it meets it.
      Image img = small;
      img.Put32(p.offset, p.value);
      out.Write(p.name, img);
    }

    // A name that fills its whole block with non-zero bytes.
    Image longName = small;
    // The bytes run 1, 2 and so on to 255 at i = 254, and start again at 1 for i = 255. None is
    // zero, so a reader looking for the end of the name finds none in the block.
    for (std::size_t i = 0; i < 256; ++i)
      longName.Put8(at.projectInfo + field::kProjectInfoName + i,
                    static_cast<std::uint8_t>(1 + i % 255));
    out.Write("name_without_zero", longName);

    // Cut one byte into each record: a read failure at every step of the run.
    const struct {
      const char* name;
      // The length the file is cut to. It is one more than the record's start, so the record
      // begins inside the file but a read of more than its first byte fails.
      std::size_t offset;
    } cuts[] = {
        {"cut_dos_header", 1},
        {"cut_pe_header", at.peHeader + 1},
        {"cut_entry_stub", at.entryPoint + 1},
        {"cut_main_struct", at.mainStruct + 1},
        {"cut_project_info", at.projectInfo + 1},
        {"cut_project_struct", at.projectStruct + 1},
        {"cut_tree_struct", at.treeStruct + 1},
        {"cut_module_list", at.moduleList + 1},
        {"cut_form_info", at.modules[0].objectInfo + 1},
        {"cut_control", at.modules[0].controls[1].record + 1},
        {"cut_event_table", at.modules[0].controls[1].eventTable + 1},
        {"cut_last_name", at.modules[2].name + 1},
    };
    for (const auto& c : cuts) {
      Image img = small;
      img.TruncateAt(c.offset);
      out.Write(c.name, img);
    }

    // The program description's structures, and each of them broken.
    const Image deep = Compact(BuildVbImage(DeepProject()));
    // Offsets of the deep image only; those in at belong to small and would hit other bytes here.
    const Layout& dat = deep.at;
    out.Write("deep", deep);
    const struct {
      // The slot count shares its u32 with another field: 0xFFFF0040 written at the start of the
      // control record keeps 0x0040 in the low half and puts 65535 slots in the high half. The row
      // for module 3 relies on the deep project having at least four modules.
      const char* name;
      std::size_t offset;
      std::uint32_t value;
    } deepPokes[] = {
        {"deep_vb5", dat.mainStruct + field::kHeaderRevision, 0x00000004},
        {"deep_sub_main", dat.mainStruct + field::kHeaderSubMain, kBase + 0x1234},
        {"deep_negative_project_data", dat.mainStruct + field::kHeaderProjectData, 0},
        {"deep_negative_com_data", dat.mainStruct + field::kHeaderComData, 0},
        {"deep_declare_count_max", dat.projectStruct + field::kProjectExternalCount, 0xFFFFFFFF},
        {"deep_negative_declare", dat.externalData[0] + field::kDeclareLibrary, 0},
        {"deep_object_count_max", dat.treeStruct + field::kObjectCount, 0xFFFF},
        {"deep_method_count_max", dat.modules[3].descriptor + field::kModuleMethodCount,
         0x7FFFFFFF},
        {"deep_negative_name_array", dat.modules[0].descriptor + field::kModuleMethodNames, 0x100},
        {"deep_slot_count_max", dat.modules[0].controls[0].record, 0xFFFF0040},
        {"deep_negative_guid", dat.modules[0].controls[1].record + field::kControlGuid, 0},
        {"deep_control_count_max", dat.modules[1].objectInfo + field::kFormControlCount,
         0x7FFFFFFF},
    };
    for (const auto& p : deepPokes) {
      Image img = deep;
      img.Put32(p.offset, p.value);
      out.Write(p.name, img);
    }
    // An ActiveX control library, and each way its header may still be
    // found or not.
    ProjectDesc library = ControlLibraryProject();
    library.fileAlignment = 0x200;  // small without the 4 KiB gap
    const Image ocx = BuildVbImage(library);
    const Layout& oat = ocx.at;
    out.Write("activex", ocx);
    const struct {
      // Most rows damage one route to the header and leave the others as they were. 0xC3 is the
      // x86 return instruction, so a stub filled with it leads nowhere, and 0x7FFFFFF0 points far
      // beyond the end of the file.
      const char* name;
      std::size_t offset;
      std::uint32_t value;
    } activeXPokes[] = {
        {"activex_no_directory", oat.peHeader + field::kPeExportDirectory, 0},
        {"activex_name_count_max", oat.exportDirectory + field::kExportNameCount, 0xFFFFFFFF},
        {"activex_function_count_0", oat.exportDirectory + field::kExportFunctionCount, 0},
        {"activex_factory_broken", oat.exportStubs[1], 0xC3C3C3C3},
        {"activex_names_outside", oat.exportDirectory + field::kExportNames, 0x7FFFFFF0},
        {"activex_no_vb5", oat.mainStruct, 0x21364256},
    };
    for (const auto& p : activeXPokes) {
      Image img = ocx;
      img.Put32(p.offset, p.value);
      out.Write(p.name, img);
    }
    Image noStubs = ocx;
    // Removing the export directory alone leaves the stubs to be found in the code. Here the first
    // byte of every stub becomes a return as well, so neither route is left.
    noStubs.Put32(oat.peHeader + field::kPeExportDirectory, 0);
    for (const std::size_t stub : oat.exportStubs) noStubs.Put8(stub, 0xC3);
    out.Write("activex_no_stubs", noStubs);

    Image cutNames = deep;
    // Six bytes of the array remain: one whole four-byte entry and half of the next.
    cutNames.TruncateAt(dat.modules[3].methodNames + 6);
    out.Write("deep_cut_name_array", cutNames);

    // Where the code is: native and P-code, and each thunk, stub or table
    // broken. 512-byte alignment and the end cut after the last record keep
    // them small without moving the code.
    const auto compactCode = [](ProjectDesc p) {
      // The description is taken by value, so the new alignment does not reach the caller's
      // project.
      p.fileAlignment = 0x200;
      Image img = BuildVbImage(p);
      // 256 bytes are kept after the last record, so reads that run slightly past it still
      // succeed. The cut image is returned as a copy, since img ends with the lambda.
      return img.TruncateAt(img.at.contentEnd + 256);
    };
    const Image code = compactCode(CodeProject());
    out.Write("code_native", code);
    const Image pcode = compactCode(PCodeProject());
    out.Write("code_pcode", pcode);
    ProjectDesc vb5Code = PCodeProject();
    // The same program as code_pcode with only the header's revision changed, so the two seeds
    // differ in how the reader must treat that revision.
    vb5Code.revision = 4;
    out.Write("code_pcode_vb5", compactCode(vb5Code));
    // Packed as UPX packs: each decoder, the filter, imports and resources
    // to rebuild.
    Image imports = BuildVbImage(SmallProject());
    // The number imports by ordinal and the strings by name, so both forms of import have to be
    // rebuilt after unpacking.
    AddImports(imports, {{"MSVBVM60.DLL", {std::uint16_t{100}, "__vbaStrCopy"}},
                         {"KERNEL32.dll", {"GetTickCount"}}});
    // One resource is identified by numbers and the other by UTF-16 names, the two kinds of key a
    // resource directory can hold.
    AddResources(imports, {{std::uint32_t{3}, std::uint32_t{1}, 0x409, "icon"},
                           {u"CUSTOM", u"DATA", 0, "compressed"}});
    // The numbers are UPX's own method ids for these four compressors. The pair holds an int,
    // hence the cast to the one-byte field.
    for (const auto& [name, method] : {std::pair{"packed_nrv2b", 2},
                                       {"packed_nrv2d", 5},
                                       {"packed_nrv2e", 8},
                                       {"packed_lzma", 14}})
      out.Write(name, PackUpx(imports, {.method = static_cast<std::uint8_t>(method)}).file);
    // Filter 0 means that UPX left the code bytes unfiltered. This one packs the plain project,
    // without the added imports and resources.
    out.Write("packed_unfiltered", PackUpx(BuildVbImage(SmallProject()), {.filter = 0}).file);
    const auto& form = code.at.modules[0];
    const auto& pform = pcode.at.modules[0];
    const struct {
      const char* name;
      // Each row names the image its offset was taken from, because native and P-code images place
      // their records differently. It is a reference, so the table copies no image; the loop below
      // does.
      const Image& image;
      std::size_t offset;
      std::uint32_t value;
    } codePokes[] = {
        {"code_thunk_broken", code, form.procedures[1].thunk, 0},
        {"code_jump_far", code, form.procedures[1].thunk + 9, 0x7FFF0000},
        {"code_link_count_max", code, form.objectInfo + field::kObjectLinkCount, 0xFFFF},
        {"code_link_table_negative", code, form.objectInfo + field::kObjectLinkTable, 0},
        {"code_declares_many", code, form.objectInfo + field::kObjectDeclareCount, 0x7FFF},
        {"code_stub_broken", pcode, pform.procedures[1].thunk, 0},
        {"code_descriptor_foreign", pcode, pform.procedures[1].code, 0},
        {"code_pcode_size_max", pcode, pform.procedures[1].code + field::kDescriptorCodeSize,
         0xFFFF},
        {"code_method_table_far", pcode, pform.objectInfo + field::kObjectMethodTable, 0x7FFFFFF0},
    };
    for (const auto& p : codePokes) {
      Image img = p.image;
      img.Put32(p.offset, p.value);
      out.Write(p.name, img);
    }
    // A program whose ActiveX control's events its own library names.
    {
      // The pieces must agree for the event names to be found. The control's GUID 0xA0 appears
      // again in the component table entry, and that entry's 0x10, 0x20 and ids 4 and -600 are
      // those of SeedLibrary's first class, which is added as a resource.
      ProjectDesc p;
      p.programFacts = true;
      p.anchor = 0x20;
      p.fileAlignment = 0x200;
      p.modules = {{kKindForm,
                    "F",
                    {{11 << 16, "G", kBase + 0x1400, 0, {{9, kBase + 0x1420}}, TestGuid(0xA0)}},
                    {}}};
      Image image = BuildVbImage(p);
      AddComponentTable(image, {{"G.OCX",
                                 "L.G",
                                 "G",
                                 TestGuid(0x10),
                                 TestGuid(0x11),
                                 TestGuid(0x20),
                                 TestGuid(0xA0),
                                 TestGuid(0xB0),
                                 {4, -600}}});
      AddTypeLibraryResource(image, BuildTypeLibrary(SeedLibrary()).bytes);
      out.Write("deep_activex", image);
      // Built by a separate fixture function, so it does not depend on the table and library put
      // together above.
      out.Write("deep_activex_host", BuildActiveXHostImage());
    }
    // What the code does: native bodies with imports, Declares, literals
    // and tables, a P-code program's pools, and each of them broken.
    const Image bodies = compactCode(NativeCodeProject());
    out.Write("code_bodies", bodies);
    const Image pools = compactCode(PCodePoolProject());
    out.Write("code_pools", pools);
    // The labels, stubs, literals and bodies used below are positions the builder recorded by
    // name. A name the sample no longer has should end the run through the catch below, not yield
    // a seed aimed at the wrong bytes.
    const auto& bat = bodies.at;
    const struct {
      const char* name;
      // Offsets given as plain numbers follow the file format. The import directory entry is at
      // 0x80 from the PE signature: 4 for the signature, 20 for the file header, 96 for the
      // optional header's fields and 8 for the export entry make 128. A literal's byte length is
      // the u32 just before its text, hence the - 4, and 0xFFFFFFFE is the largest even length, as
      // UTF-16 text needs.
      const Image& image;
      std::size_t offset;
      std::uint32_t value;
    } bodyPokes[] = {
        {"code_import_directory_far", bodies, bat.peHeader + 0x80, 0x7FFFFFF0},
        {"code_import_names_far", bodies, bat.importDirectory, 0x7FFFFFF0},
        {"code_table_entry_far", bodies, bat.labels.at({0, 1}).at("table"), 0x7FFFFFF0},
        {"code_jump_far", bodies, bat.labels.at({0, 1}).at("case0") + 6, 0x7FFFFFF0},
        {"code_stub_descriptor_far", bodies, bat.declareStubs.at(0) + 12, 0x7FFFFFF0},
        {"code_literal_length_max", bodies, bat.literals.at("Hello") - 4, 0xFFFFFFFE},
        {"code_body_undecodable", bodies, bat.bodies.at({1, 1}) + 6, 0xFFFFFFFF},
        {"code_pool_count_max", pools, pools.at.modules[0].objectInfo + 0x28, 0xFFFF},
        {"code_pool_far", pools, pools.at.modules[0].objectInfo + 0x34, 0x7FFFFFF0},
    };
    for (const auto& p : bodyPokes) {
      // The copy starts from the row's own image, so the native and the P-code sample are both
      // still whole for the next row.
      Image img = p.image;
      img.Put32(p.offset, p.value);
      out.Write(p.name, img);
    }
    // The folders are positional: type library seeds can only be asked for together with a layout
    // folder.
    if (argc >= 3) WriteLayoutSeeds(argv[2]);
    if (argc == 4) WriteTypeLibrarySeeds(argv[3]);
  } catch (const std::exception& e) {
    // The builders and the lookups report a failure by throwing, and its text is all the caller
    // gets to see besides the exit code.
    std::fprintf(stderr, "kovrel_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
