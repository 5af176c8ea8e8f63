/*
 * Supplies the probe functions that the linked test objects call, and helpers that drive the
 * loader step by step: start it with a fixed list of builtin names, map and digest an object,
 * append it to the loader's object list, record its link graph, then relocate it. FakeObject
 * builds an object record with no file behind it. Symbols, strings and relocations collect in
 * vectors, and finish() lays them out in one zeroed, page-aligned block with an ELF hash table and
 * points the record's fields into that block. finish() copies the vectors at the moment it runs,
 * so every add_* call must come before it.
 */
#include "link_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

// ---------------------------------------------------------------- image probes

extern "C" {

// Incremented atomically by brisco_probe_counted. The binding race test checks it equals threads
// times rounds.
volatile int brisco_probe_calls = 0;

int brisco_probe_strong(void) { return 1; }

// Weak, so a strong definition of the same name takes precedence when symbols are resolved.
__attribute__((weak)) int brisco_probe_weak(void) { return 10; }

int brisco_probe_counted(void) {
  __atomic_add_fetch(&brisco_probe_calls, 1, __ATOMIC_SEQ_CST);
  return 7;
}

// regparm(3) passes a, b and c in eax, edx and ecx. The result encodes them as digits, so (4, 5,
// 6) gives 456.
__attribute__((regparm(3))) int brisco_probe_regparm(int a, int b, int c) {
  return a * 100 + b * 10 + c;
}

}  // extern "C"

namespace linktest {

namespace {

// Five names, matching the count of 5 passed to dlinitex below.
const char* builtin_names[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1",
                               "libstdc++.so"};

// Returns the part after the last slash, so "dir/libx.so" gives "libx.so". A path with no slash is
// returned whole.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void start_loader(DL_vtbl* vtbl) {
  // dlinitex must return 1, or the test stops here.
  ASSERT_EQ(dlinitex(5, const_cast<char**>(builtin_names), vtbl), 1);
}

std::string object_path(const char* file) { return std::string(LINK_OBJECT_DIR "/") + file; }

Obj_Entry* map_object(const char* file) {
  const std::string path = object_path(file);
  // A null buffer and size 0 make the loader read the object from the path.
  Obj_Entry* obj = _rtld_map_object(path.c_str(), nullptr, 0);
  if (obj == nullptr) return nullptr;
  // On a digest failure the object is freed here, so callers receive nullptr with nothing left to
  // release.
  if (_rtld_digest_dynamic(obj) != 0) {
    _rtld_obj_free(obj);
    return nullptr;
  }
  return obj;
}

void link_object(Obj_Entry* obj, bool global, bool mainlist) {
  // dlmutex is taken before the object-list guard and released after it.
  sys_Mtxlock(&dlmutex);
  {
    ScopedLock<ObjlistGuard> guard(rtld_objlist_guard);
    *_rtld_objtail = obj;
    _rtld_objtail = &obj->next;
    obj->refcount = 1;
    obj->dl_refcount = 1;
    // An object joins the global and main lists only on request, and the matching ref flag is set
    // with it.
    if (global) {
      _rtld_objlist_add(&_rtld_list_global, obj);
      obj->globalref = 1;
    }
    if (mainlist) {
      _rtld_objlist_add(&_rtld_list_main, obj);
      obj->mainref = 1;
    }
  }
  sys_Mtxunlock(&dlmutex);
}

// The links go both ways: each member gets root in its dldags, and root gets each member in
// dagmembers. Callers include root among the members.
void record_graph(Obj_Entry* root, std::initializer_list<Obj_Entry*> members) {
  ScopedLock<ObjlistGuard> guard(rtld_objlist_guard);
  for (Obj_Entry* m : members) {
    _rtld_objlist_add(&m->dldags, root);
    _rtld_objlist_add(&root->dagmembers, m);
  }
}

// Needed entries are matched by base name, so an entry "x.so" links to a dep loaded from
// "/dir/x.so". Every matching entry is set.
void resolve_needed(Obj_Entry* obj, Obj_Entry* dep) {
  for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (strcmp(base_name(obj->strtab + n->name), base_name(dep->path)) == 0) n->obj = dep;
}

Obj_Entry* load(const char* file, bool bind_now, bool global) {
  Obj_Entry* obj = map_object(file);
  if (obj == nullptr) return nullptr;
  link_object(obj, global);
  record_graph(obj, {obj});
  if (_rtld_relocate_objects(obj, bind_now) != 0) return nullptr;
  return obj;
}

void* address_of(const Obj_Entry* obj, const char* name) {
  // Looks only in obj, by name and ELF hash. A symbol that is present but undefined (SHN_UNDEF)
  // also gives nullptr.
  const Elf32_Sym* sym = _rtld_symlook_obj(name, _rtld_elf_hash(name), obj, false);
  if (sym == nullptr || sym->st_shndx == SHN_UNDEF) return nullptr;
  // Converts the symbol's ELF address into an address in this process.
  return _rtld_elfva_to_sysva(obj, sym->st_value);
}

// ---------------------------------------------------------------- hand-shaped objects

FakeObject::FakeObject(const char* path, uint32_t nbuckets) : path_(path), nbuckets_(nbuckets) {
  // Page-aligned and zeroed, so any part of the block that finish() does not fill reads as zero.
  block_ = static_cast<char*>(aligned_alloc(4096, kSize));
  memset(block_, 0, kSize);
  // Symbol 0 is the null symbol and string offset 0 the empty string, as ELF tables require.
  syms_.push_back(Elf32_Sym{});
  strings_.push_back('\0');
}

FakeObject::~FakeObject() {
  // The record may still be on the loader's lists; a test process ends soon.
}

uint32_t FakeObject::add_symbol(const char* name, Elf32_Addr value, unsigned char info,
                                Elf32_Half shndx) {
  Elf32_Sym s{};
  // The name's offset is the string table's size before the name is appended.
  s.st_name = static_cast<Elf32_Word>(strings_.size());
  strings_ += name;
  strings_.push_back('\0');
  s.st_value = value;
  s.st_info = info;
  s.st_shndx = shndx;
  syms_.push_back(s);
  // Returns the new symbol's index, for use as a relocation's symbol number.
  return static_cast<uint32_t>(syms_.size() - 1);
}

void FakeObject::add_rela(Elf32_Addr offset, uint32_t type, uint32_t symnum, Elf32_Sword addend) {
  // ELF32_R_INFO packs the symbol number into the high bits and the type into the low byte.
  rela_.push_back(Elf32_Rela{offset, ELF32_R_INFO(symnum, type), addend});
}

void FakeObject::add_plt_rela(Elf32_Addr offset, uint32_t type, uint32_t symnum,
                              Elf32_Sword addend) {
  pltrela_.push_back(Elf32_Rela{offset, ELF32_R_INFO(symnum, type), addend});
}

Obj_Entry* FakeObject::finish() {
  // Tables are laid out from offset 0x1000, each start rounded up to 8. For example, 13 bytes of
  // strings at 0x1000 move the next table to 0x1010.
  Elf32_Addr at = 0x1000;
  auto place = [&](const void* bytes, size_t size) {
    const Elf32_Addr va = at;
    memcpy(block_ + va, bytes, size);
    at = (at + static_cast<Elf32_Addr>(size) + 7) & ~7u;
    return va;
  };
  const Elf32_Addr strtab = place(strings_.data(), strings_.size());
  const Elf32_Addr symtab = place(syms_.data(), syms_.size() * sizeof(Elf32_Sym));

  const uint32_t nchains = static_cast<uint32_t>(syms_.size());
  // Hash table layout: nbuckets, nchains, then the bucket heads, then one chain word per symbol.
  std::vector<Elf32_Word> hash(2 + nbuckets_ + nchains, 0);
  hash[0] = nbuckets_;
  hash[1] = nchains;
  // Chains are built so that each bucket lists its symbols in table order.
  for (uint32_t i = nchains; i-- > 1;) {
    const uint32_t b = _rtld_elf_hash(strings_.c_str() + syms_[i].st_name) % nbuckets_;
    hash[2 + nbuckets_ + i] = hash[2 + b];
    hash[2 + b] = i;
  }
  const Elf32_Addr hashtab = place(hash.data(), hash.size() * sizeof(Elf32_Word));
  // An empty relocation list is not placed. Its pointer stays 0, and the record's rela fields
  // below are left as they were.
  const Elf32_Addr rela =
      rela_.empty() ? 0 : place(rela_.data(), rela_.size() * sizeof(Elf32_Rela));
  const Elf32_Addr pltrela =
      pltrela_.empty() ? 0 : place(pltrela_.data(), pltrela_.size() * sizeof(Elf32_Rela));

  // One mapping covers the whole block, with the block as both of its base addresses.
  map_ = mmap_info{0, block_, block_, kSize, nullptr, nullptr};
  obj_.path = const_cast<char*>(path_.c_str());
  obj_.pathlen = static_cast<uint32_t>(path_.size());
  obj_.mapbases = &map_;
  obj_.nmapbases = 1;
  obj_.strtab = block_ + strtab;
  obj_.strsize = static_cast<uint32_t>(strings_.size());
  obj_.symtab = reinterpret_cast<const Elf32_Sym*>(block_ + symtab);
  obj_.nbuckets = nbuckets_;
  obj_.nchains = nchains;
  // Adding 2 skips the two header words and lands on the first bucket head. The chains follow the
  // buckets directly.
  obj_.buckets = reinterpret_cast<const Elf32_Word*>(block_ + hashtab) + 2;
  obj_.chains = obj_.buckets + nbuckets_;
  if (rela != 0) {
    obj_.rela = reinterpret_cast<const Elf32_Rela*>(block_ + rela);
    obj_.relalim = obj_.rela + rela_.size();
  }
  if (pltrela != 0) {
    obj_.pltrela = reinterpret_cast<const Elf32_Rela*>(block_ + pltrela);
    obj_.pltrelalim = obj_.pltrela + pltrela_.size();
  }
  obj_.isdynamic = 1;
  // Each queue is set up empty: no first element, and the last-pointer aimed at the head's own
  // first field.
  obj_.dldags = {nullptr, &obj_.dldags.sqh_first};
  obj_.dagmembers = {nullptr, &obj_.dagmembers.sqh_first};
  return &obj_;
}

uint32_t FakeObject::word_at(Elf32_Addr va) const {
  uint32_t w;
  // memcpy reads a word from any offset without depending on its alignment.
  memcpy(&w, block_ + va, sizeof w);
  return w;
}

void FakeObject::set_word(Elf32_Addr va, uint32_t value) { memcpy(block_ + va, &value, sizeof value); }

}  // namespace linktest
