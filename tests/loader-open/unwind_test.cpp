// The image's unwinder and loaded objects: it finds an object's frames through
// the loader while the object is loaded, and none once it is closed or when the
// object's eh-frame header is missing or does not fit its mapping.
#include <string.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "open_fixture.h"

using namespace opentest;

// The image unwinder's own lookup: the frame description that covers `pc`,
// with the bases its values are relative to.
struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace {

using Checked = int (*)(int);

// The frame description found for the code of `fn`, or null.
const void* fde_of(Checked fn, dwarf_eh_bases* bases) {
  *bases = {};
  return _Unwind_Find_FDE(reinterpret_cast<char*>(fn) + 1, bases);
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Changes the first program header of `type` in an object's bytes.
template <typename Change>
void update_phdr(std::vector<char>& bytes, uint32_t type, Change change) {
  Elf32_Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    char* at = bytes.data() + eh.e_phoff + i * sizeof(Elf32_Phdr);
    Elf32_Phdr ph;
    memcpy(&ph, at, sizeof ph);
    if (ph.p_type != type) continue;
    change(ph);
    memcpy(at, &ph, sizeof ph);
    return;
  }
  ADD_FAILURE() << "no program header of type " << type;
}

// The first loadable segment, which holds the headers, stays writable: the
// object can rewrite them while it is loaded.
void writable_first_page(std::vector<char>& bytes) {
  update_phdr(bytes, PT_LOAD, [](Elf32_Phdr& p) { p.p_flags |= PF_W; });
}

}  // namespace

TEST(UnwindTables, ALoadedObjectsFramesAreFoundUntilItIsClosed) {
  start_loader();
  void* handle = dlopen(path_of("libop_throw.so").c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr) << error_text();
  auto checked = function_of<Checked>(handle, "op_throw_checked");
  ASSERT_NE(checked, nullptr);
  const auto* obj = static_cast<const Obj_Entry*>(handle);

  dwarf_eh_bases bases;
  const void* fde = fde_of(checked, &bases);
  ASSERT_NE(fde, nullptr);
  EXPECT_EQ(bases.func, reinterpret_cast<void*>(checked));
  EXPECT_EQ(bases.dbase, obj->pltgot);  // data-relative values count from the GOT
  const char* base = obj->mapbases[0].mapbase_x;
  EXPECT_GE(static_cast<const char*>(fde), base);
  EXPECT_LT(static_cast<const char*>(fde), base + obj->mapbases[0].mapsize);
  // Thrown in the object, caught here in the image.
  EXPECT_THROW(checked(-1), std::runtime_error);

  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_EQ(fde_of(checked, &bases), nullptr);
}

// The header is found through the mapped ELF and program headers at each
// question: one that is missing, or that does not fit the object's mapping, yields
// no frames, also when the object rewrote its headers after the open.
TEST(UnwindTables, AnEhFrameHeaderIsUsedOnlyWhereItFitsTheMapping) {
  start_loader();
  using FilePatch = void (*)(std::vector<char>& bytes);
  using MappedPatch = void (*)(Elf32_Ehdr* mapped);
  struct Case {
    const char* what;
    const char* file;
    FilePatch patch_file;      // before the open, or null
    MappedPatch patch_mapped;  // on the mapped first page after the open, or null
    bool found;
  } const cases[] = {
      {"as built", "libop_throw.so", nullptr, nullptr, true},
      {"linked without the header", "libop_throw_bare.so", nullptr, nullptr, false},
      {"header past the mapping", "libop_throw.so",
       [](std::vector<char>& b) { update_phdr(b, PT_GNU_EH_FRAME, [](Elf32_Phdr& p) { p.p_vaddr = 0x7fff0000u; }); },
       nullptr, false},
      {"header running past the mapping", "libop_throw.so",
       [](std::vector<char>& b) { update_phdr(b, PT_GNU_EH_FRAME, [](Elf32_Phdr& p) { p.p_memsz = 0x100000u; }); },
       nullptr, false},
      {"header too short to read", "libop_throw.so",
       [](std::vector<char>& b) { update_phdr(b, PT_GNU_EH_FRAME, [](Elf32_Phdr& p) { p.p_memsz = 4; }); },
       nullptr, false},
      {"program headers moved past the mapping", "libop_throw.so", writable_first_page,
       [](Elf32_Ehdr* eh) { eh->e_phoff = 0x7fff0000u; }, false},
      {"program headers running past the mapping", "libop_throw.so", writable_first_page,
       [](Elf32_Ehdr* eh) { eh->e_phnum = 0xffff; }, false},
      {"program headers of another size", "libop_throw.so", writable_first_page,
       [](Elf32_Ehdr* eh) { eh->e_phentsize = 0x40; }, false},
      {"still found in a writable first page", "libop_throw.so", writable_first_page, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> bytes = file_bytes(path_of(c.file));
    ASSERT_GE(bytes.size(), sizeof(Elf32_Ehdr));
    if (c.patch_file != nullptr) c.patch_file(bytes);
    void* handle = dlopenbuf(c.file, bytes.data(), static_cast<int>(bytes.size()), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << error_text();
    auto checked = function_of<Checked>(handle, "op_throw_checked");
    ASSERT_NE(checked, nullptr);
    if (c.patch_mapped != nullptr)
      c.patch_mapped(reinterpret_cast<Elf32_Ehdr*>(static_cast<Obj_Entry*>(handle)->mapbases[0].mapbase_x));
    dwarf_eh_bases bases;
    EXPECT_EQ(fde_of(checked, &bases) != nullptr, c.found);
    EXPECT_EQ(dlclose(handle), 0);
  }
}
