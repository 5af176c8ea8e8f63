// Shared helpers of the linking tests: loader start-up, real objects mapped and
// linked into the loader's lists the way opening does, hand-shaped objects for
// the cases no toolchain emits, PLT slot inspection and stdout capture.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "loader_test_support.h"
#include "rtld.h"
#include "stdout_capture.h"

// Probe functions the test image exports to the objects (see objects/probes.h).
extern "C" {
int brisco_probe_strong(void);
int brisco_probe_weak(void);
int brisco_probe_counted(void);
__attribute__((regparm(3))) int brisco_probe_regparm(int a, int b, int c);
extern volatile int brisco_probe_calls;
}

namespace linktest {

// Starts the loader once for this process with the launcher's builtin names;
// `vtbl` (may be null) is the host's hook table.
void start_loader(DL_vtbl* vtbl = nullptr);

// Path of an object built into the objects folder.
std::string object_path(const char* file);

// Maps and digests an object without linking it anywhere; null on failure.
Obj_Entry* map_object(const char* file);

// Appends a mapped object to the object list (and the main or global list)
// with one open handle, as opening does.
void link_object(Obj_Entry* obj, bool global = false, bool mainlist = false);

// Records the dependency graph rooted at `root`: root and members, in order.
void record_graph(Obj_Entry* root, std::initializer_list<Obj_Entry*> members);

// Fills needed entries whose base name equals the path's base name of `dep`.
void resolve_needed(Obj_Entry* obj, Obj_Entry* dep);

// Maps, links and relocates one object that needs nothing loaded; null on failure.
Obj_Entry* load(const char* file, bool bind_now = false, bool global = false);

// Execute-view address of a symbol defined in the object, or null.
void* address_of(const Obj_Entry* obj, const char* name);

template <typename Fn>
Fn function_of(const Obj_Entry* obj, const char* name) {
  return reinterpret_cast<Fn>(address_of(obj, name));
}

using ::error_text;
using ::plt_slot;

using ::StdoutCapture;  // descriptor 1 into a temporary file while it lives

// A hand-shaped object: symbol, string and SysV hash tables in one writable
// block mapped at ELF address 0, with room for data and relocation tables.
class FakeObject {
 public:
  explicit FakeObject(const char* path, uint32_t nbuckets = 3);
  ~FakeObject();

  // Adds a symbol; returns its index (index 0 is the null symbol).
  uint32_t add_symbol(const char* name, Elf32_Addr value, unsigned char info,
                      Elf32_Half shndx = 1);
  // Adds a general (or PLT) RELA entry; tables are placed by finish().
  void add_rela(Elf32_Addr offset, uint32_t type, uint32_t symnum, Elf32_Sword addend);
  void add_plt_rela(Elf32_Addr offset, uint32_t type, uint32_t symnum, Elf32_Sword addend);
  // Builds the tables into the block and fills the record.
  Obj_Entry* finish();

  Obj_Entry* obj() { return &obj_; }
  char* base() { return block_; }
  // ELF address of the free data area (below the tables).
  static constexpr Elf32_Addr kData = 0x100;
  static constexpr uint32_t kSize = 0x4000;

  uint32_t word_at(Elf32_Addr va) const;
  void set_word(Elf32_Addr va, uint32_t value);

 private:
  std::string path_;
  uint32_t nbuckets_;
  std::vector<Elf32_Sym> syms_;
  std::string strings_;
  std::vector<Elf32_Rela> rela_, pltrela_;
  char* block_;
  mmap_info map_{};
  Obj_Entry obj_{};
};

}  // namespace linktest
