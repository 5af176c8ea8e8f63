// Symbol lookup: the search order on real objects (symbolic object, image, global
// list, dependency graphs; weak references to zero), the per-object hash walk,
// list rules, and the host's block-list and override hooks.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

namespace {

constexpr unsigned char kGlobalFunc = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
constexpr unsigned char kWeakFunc = ELF32_ST_INFO(STB_WEAK, STT_FUNC);
constexpr unsigned char kGlobalObject = ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT);

// lt_main with its dependency lt_dep recorded as its graph, relocated lazily,
// after the objects in `global_files` were opened onto the global list.
Obj_Entry* load_main_after(std::initializer_list<const char*> global_files) {
  // Each file is opened lazily onto the global list before lt_main is mapped, so those objects
  // already precede the graph in the search. EXPECT rather than ASSERT lets a failed open be
  // reported while the rest still load.
  for (const char* file : global_files) EXPECT_NE(load(file, false, true), nullptr) << file;
  Obj_Entry* main = map_object("liblt_main.so");
  Obj_Entry* dep = map_object("liblt_dep.so");
  if (main == nullptr || dep == nullptr) return nullptr;
  link_object(main);
  link_object(dep);
  // lt_main's needed entry for lt_dep must be filled before relocation, or the graph walk has no
  // dependency object to reach.
  resolve_needed(main, dep);
  // Lookups walk the recorded graphs, so both are recorded before relocation; lt_dep's own graph
  // holds only itself.
  record_graph(main, {main, dep});
  record_graph(dep, {dep});
  // Lazy relocation (false) leaves PLT slots unbound until their first call. On failure null is
  // returned and error_text() holds the reason.
  if (_rtld_relocate_objects(main, false) != 0) return nullptr;
  return main;
}

}  // namespace

TEST(ElfHash, MatchesTheSysVFunction) {
  struct Case {
    const char* name;
    unsigned long hash;
  } cases[] = {
      {"", 0},
      {"a", 0x61},
      {"printf", 0x077905a6},
      {"exit", 0x6cf04},
      {"\xff\xfe_high_bytes_long_name_xyz", 0x08fb862a},  // bytes are unsigned, high nibbles fold
  };
  // A single byte shifted into an empty hash sets no high nibble, so "a" hashes to its byte value
  // 0x61.
  for (const Case& c : cases) EXPECT_EQ(_rtld_elf_hash(c.name), c.hash) << c.name;
}

TEST(LookupOrder, ImageDefinitionBeatsGlobalObject) {
  start_loader();
  Obj_Entry* main = load_main_after({"liblt_global_a.so"});
  ASSERT_NE(main, nullptr) << error_text();
  // The image's brisco_probe_strong returns 1 and global_a's returns 2, so 1 proves the image is
  // searched before the global list.
  EXPECT_EQ(function_of<int (*)()>(main, "lt_call_strong")(), 1);
}

TEST(LookupOrder, StrongDefinitionInGraphBeatsWeakOneInImage) {
  start_loader();
  Obj_Entry* main = load_main_after({});
  ASSERT_NE(main, nullptr) << error_text();
  // brisco_probe_weak is weak in the image (10) and strong in lt_dep (20), so 20 shows the graph's
  // strong definition wins. lt_call_dep reaches lt_dep_value (300) only through the graph.
  EXPECT_EQ(function_of<int (*)()>(main, "lt_call_weak")(), 20);
  EXPECT_EQ(function_of<int (*)()>(main, "lt_call_dep")(), 300);
}

TEST(LookupOrder, GlobalListIsSearchedBeforeTheGraph) {
  start_loader();
  Obj_Entry* main = load_main_after({"liblt_global_b.so"});
  ASSERT_NE(main, nullptr) << error_text();
  // global_b's strong brisco_probe_weak (30) beats lt_dep's (20), so the global list comes before
  // the graph.
  EXPECT_EQ(function_of<int (*)()>(main, "lt_call_weak")(), 30);
}

TEST(LookupOrder, FirstOfTwoWeakDefinitionsWins) {
  start_loader();
  Obj_Entry* main = load_main_after({"liblt_global_a.so", "liblt_global_b.so"});
  ASSERT_NE(main, nullptr) << error_text();
  // Both global objects define lt_weak_twice weakly. global_a was opened first and returns 1, so
  // with no strong rival the first weak definition is kept.
  EXPECT_EQ(function_of<int (*)()>(main, "lt_call_weak_twice")(), 1);
}

TEST(LookupOrder, SymbolicObjectBindsToItsOwnDefinition) {
  start_loader();
  Obj_Entry* obj = load("liblt_symbolic.so");
  ASSERT_NE(obj, nullptr) << error_text();
  EXPECT_TRUE(obj->symbolic);
  // The image's brisco_probe_strong would give 1; 3 is the object's own definition, chosen because
  // it is symbolic.
  EXPECT_EQ(function_of<int (*)()>(obj, "lt_symbolic_probe")(), 3);
}

TEST(LookupOrder, UnresolvedWeakReferenceBecomesZero) {
  start_loader();
  // Capture starts before loading so that the warning printed during relocation lands in the log.
  StdoutCapture out;
  Obj_Entry* main = load_main_after({});
  const std::string log = out.text();
  ASSERT_NE(main, nullptr) << error_text();
  // R_TRV_32 against the zero symbol through the main object: just the addend.
  auto** ptr = static_cast<char**>(address_of(main, "lt_ptr_missing_plus_16"));
  ASSERT_NE(ptr, nullptr);
  // The missing weak symbol resolves to address 0, so the stored pointer is 0 plus the addend 16
  // from &lt_missing_weak + 16.
  EXPECT_EQ(*ptr, reinterpret_cast<char*>(16));
  EXPECT_NE(log.find("weak ref lt_missing_weak not found, set to zero"), std::string::npos) << log;
}

TEST(LookupOrder, UnresolvedStrongDataReferenceFailsWithItsName) {
  start_loader();
  Obj_Entry* obj = map_object("liblt_undef_data.so");
  ASSERT_NE(obj, nullptr);
  link_object(obj);
  // The GOT reference to lt_nowhere_data has no definition anywhere, so relocation of the whole
  // object fails with -1.
  EXPECT_EQ(_rtld_relocate_objects(obj, false), -1);
  const Elf32_Sym* sym = nullptr;
  long index = 0;
  // The symbol's table index is looked up here because the error message quotes it; index 0 is the
  // null symbol and is skipped.
  for (uint32_t i = 1; i < obj->nchains; ++i)
    if (strcmp(obj->strtab + obj->symtab[i].st_name, "lt_nowhere_data") == 0) {
      sym = &obj->symtab[i];
      index = i;
    }
  ASSERT_NE(sym, nullptr);
  char expected[256];
  // Message layout: "undefined symbol", the index after '#', the name, then the object's path.
  snprintf(expected, sizeof expected, "undefined symbol   #%ld lt_nowhere_data in %s", index,
           obj->path);
  EXPECT_EQ(error_text(), expected);
}

// ---------------------------------------------------------------- one object's table

TEST(SymlookObj, ChainWalkRules) {
  start_loader();
  FakeObject fake("fake_walk.so", 1);  // one bucket: every name on one chain
  // The entries cover undefined names with and without values, a local, a name undefined before it
  // is defined, and near-miss names for the string compare.
  fake.add_symbol("undef_func_with_value", 0x200, kGlobalFunc, SHN_UNDEF);
  fake.add_symbol("undef_func_zero", 0, kGlobalFunc, SHN_UNDEF);
  fake.add_symbol("undef_object_with_value", 0x200, kGlobalObject, SHN_UNDEF);
  fake.add_symbol("defined_local", 0x300, ELF32_ST_INFO(STB_LOCAL, STT_OBJECT));
  fake.add_symbol("shadowed", 0x400, kGlobalObject, SHN_UNDEF);
  fake.add_symbol("shadowed", 0x404, kGlobalFunc);
  fake.add_symbol("ab", 0x500, kGlobalFunc);
  Obj_Entry* obj = fake.finish();

  struct Case {
    const char* name;
    bool in_plt;
    Elf32_Addr expected;  // 0: not found
  } cases[] = {
      {"undef_func_with_value", false, 0x200},  // serves a non-PLT lookup
      {"undef_func_with_value", true, 0},       // but never PLT binding
      {"undef_func_zero", false, 0},
      {"undef_object_with_value", false, 0},
      {"defined_local", true, 0x300},           // any binding, once defined
      {"shadowed", false, 0},                   // the first equal name ends the walk
      {"ab", false, 0x500},
      {"ac", false, 0},                         // same first byte, other second byte
      {"abc", false, 0},
      {"", false, 0},
  };
  // The same answers with the object's name filter: it must hold every entry a walk
  // can return (an undefined function with a value, a local) and refuse nothing else.
  for (const bool filtered : {false, true}) {
    // The second pass builds the name filter so that the same cases are answered once through the
    // filter; a nonzero filter_slot means one was assigned.
    if (filtered) {
      _rtld_filter_build(obj);
      ASSERT_NE(obj->filter_slot, 0u);
    }
    for (const Case& c : cases) {
      // in_plt selects PLT binding, under which an undefined function with a value is never
      // returned.
      const Elf32_Sym* sym = _rtld_symlook_obj(c.name, _rtld_elf_hash(c.name), obj, c.in_plt);
      if (c.expected == 0) {
        EXPECT_EQ(sym, nullptr) << c.name << " in_plt " << c.in_plt << " filtered " << filtered;
      } else {
        ASSERT_NE(sym, nullptr) << c.name << " in_plt " << c.in_plt << " filtered " << filtered;
        EXPECT_EQ(sym->st_value, c.expected) << c.name;
      }
    }
  }
  // Releasing gives the slot back and resets filter_slot to 0.
  _rtld_filter_release(obj);
  EXPECT_EQ(obj->filter_slot, 0u);
}

TEST(SymlookObj, EachLiveObjectHasAFilterOfItsOwn) {
  start_loader();
  FakeObject a("fake_filter_a.so"), b("fake_filter_b.so"), c("fake_filter_c.so");
  a.add_symbol("only_in_a", 0x200, kGlobalFunc);
  b.add_symbol("only_in_b", 0x204, kGlobalFunc);
  c.add_symbol("only_in_c", 0x208, kGlobalFunc);
  Obj_Entry* oa = a.finish();
  Obj_Entry* ob = b.finish();
  Obj_Entry* oc = c.finish();
  // Only oa and ob get filters now; oc is built after oa's slot is released.
  _rtld_filter_build(oa);
  _rtld_filter_build(ob);
  ASSERT_NE(oa->filter_slot, 0u);
  ASSERT_NE(ob->filter_slot, 0u);
  // Two live objects never share a slot.
  EXPECT_NE(oa->filter_slot, ob->filter_slot);
  // A slot given back is filled afresh for the next object, the others untouched.
  _rtld_filter_release(oa);
  _rtld_filter_build(oc);
  ASSERT_NE(oc->filter_slot, 0u);
  EXPECT_NE(oc->filter_slot, ob->filter_slot);
  EXPECT_NE(_rtld_symlook_obj("only_in_b", _rtld_elf_hash("only_in_b"), ob, false), nullptr);
  EXPECT_NE(_rtld_symlook_obj("only_in_c", _rtld_elf_hash("only_in_c"), oc, false), nullptr);
  // oc's lookup answers from its own table, so the reused slot keeps nothing of ob's names.
  EXPECT_EQ(_rtld_symlook_obj("only_in_b", _rtld_elf_hash("only_in_b"), oc, false), nullptr);
  _rtld_filter_release(ob);
  _rtld_filter_release(oc);
}

TEST(SymlookObj, ChainIndexOutsideTheTableEndsTheWalk) {
  start_loader();
  FakeObject fake("fake_chain.so", 1);
  fake.add_symbol("first", 0x200, kGlobalFunc);
  fake.add_symbol("second", 0x204, kGlobalFunc);
  Obj_Entry* obj = fake.finish();
  // The bucket starts at "first", whose chain link is made to point past the table.
  ASSERT_EQ(obj->buckets[0], 1u);
  ASSERT_NE(_rtld_symlook_obj("second", _rtld_elf_hash("second"), obj, false), nullptr);
  // nchains is the first index past the table, so this link must end the walk before "second" is
  // read.
  const_cast<Elf32_Word*>(obj->chains)[1] = obj->nchains;
  EXPECT_EQ(_rtld_symlook_obj("second", _rtld_elf_hash("second"), obj, false), nullptr);
  // A bucket head past the table is refused too, so even "first" is no longer found.
  const_cast<Elf32_Word*>(obj->buckets)[0] = obj->nchains + 7;
  EXPECT_EQ(_rtld_symlook_obj("first", _rtld_elf_hash("first"), obj, false), nullptr);
}

TEST(SymlookObj, RefusesMissingArgumentsAndHashTable) {
  start_loader();
  FakeObject fake("fake_nohash.so");
  fake.add_symbol("x", 0x200, kGlobalFunc);
  Obj_Entry* obj = fake.finish();
  // Capture is started before the calls so that each refusal's printed message can be checked.
  StdoutCapture out;
  EXPECT_EQ(_rtld_symlook_obj(nullptr, 0, obj, false), nullptr);
  EXPECT_EQ(_rtld_symlook_obj("x", _rtld_elf_hash("x"), nullptr, false), nullptr);
  // Zero buckets counts as no hash table, and the object's path appears in the message.
  obj->nbuckets = 0;
  EXPECT_EQ(_rtld_symlook_obj("x", _rtld_elf_hash("x"), obj, false), nullptr);
  const std::string log = out.text();
  EXPECT_NE(log.find("_rtld_symlook_obj: invalid name pointer"), std::string::npos) << log;
  EXPECT_NE(log.find("_rtld_symlook_obj: invalid object pointer"), std::string::npos) << log;
  EXPECT_NE(log.find("no hash buckets found in fake_nohash.so"), std::string::npos) << log;
}

TEST(SymlookList, FirstStrongElseFirstWeak) {
  start_loader();
  FakeObject weak1("weak1.so"), weak2("weak2.so"), strong("strong.so");
  weak1.add_symbol("name", 0x210, kWeakFunc);
  weak2.add_symbol("name", 0x220, kWeakFunc);
  strong.add_symbol("name", 0x230, kGlobalFunc);
  weak1.finish();
  weak2.finish();
  strong.finish();

  // An empty tail queue: no first element, and the last-element pointer aims at the head's own
  // first field.
  Objlist list = {nullptr, &list.sqh_first};
  const unsigned long h = _rtld_elf_hash("name");
  const Obj_Entry* defobj = nullptr;
  // On an empty list the result is null and defobj is left as it was.
  EXPECT_EQ(_rtld_symlook_list("name", h, &list, &defobj, false), nullptr);
  EXPECT_EQ(defobj, nullptr);

  _rtld_objlist_add(&list, weak1.obj());
  _rtld_objlist_add(&list, weak2.obj());
  const Elf32_Sym* sym = _rtld_symlook_list("name", h, &list, &defobj, false);
  ASSERT_NE(sym, nullptr);
  // With only weak definitions, the one from the earliest object on the list (weak1, 0x210) is
  // returned.
  EXPECT_EQ(sym->st_value, 0x210u);
  EXPECT_EQ(defobj, weak1.obj());

  _rtld_objlist_add(&list, strong.obj());
  sym = _rtld_symlook_list("name", h, &list, &defobj, false);
  ASSERT_NE(sym, nullptr);
  // A strong definition wins even though its object comes last on the list.
  EXPECT_EQ(sym->st_value, 0x230u);
  EXPECT_EQ(defobj, strong.obj());
}

// ---------------------------------------------------------------- _rtld_find_symdef

TEST(FindSymdef, SymbolZeroSectionReferencesAndBadIndices) {
  start_loader();
  FakeObject fake("fake_ref.so");
  // The nameless section symbol gets index 1, after the null symbol at 0.
  const uint32_t section = fake.add_symbol("", 0x40, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), SHN_UNDEF);
  Obj_Entry* obj = fake.finish();
  link_object(obj);

  const Obj_Entry* defobj = nullptr;
  // Index 0 returns the shared zero symbol and names the referring object as the definer.
  EXPECT_EQ(_rtld_find_symdef(0, obj, &defobj, false), &_rtld_sym_zero);
  EXPECT_EQ(defobj, obj);

  defobj = nullptr;
  // A section reference resolves to the object's own entry without a name search.
  EXPECT_EQ(_rtld_find_symdef(section, obj, &defobj, false), &obj->symtab[section]);
  EXPECT_EQ(defobj, obj);
  EXPECT_STREQ(dlerror(), "unknown error");  // resolved silently

  // An index from a relocation that lies past the symbol table is refused.
  defobj = nullptr;
  // The null symbol and one section symbol make nchains 2, which is exactly the first refused
  // index in the message below.
  EXPECT_EQ(_rtld_find_symdef(obj->nchains, obj, &defobj, false), nullptr);
  EXPECT_EQ(defobj, nullptr);
  EXPECT_EQ(error_text(), "symbol index 2 out of range in fake_ref.so");
}

TEST(FindSymdef, DefaultScopeFollowsGraphThenGlobalGraphs) {
  start_loader();
  FakeObject ref("ref.so"), dagdep("dagdep.so"), global_root("global_root.so"),
      global_dep("global_dep.so");
  ref.add_symbol("only_in_global_graph", 0, kGlobalFunc, SHN_UNDEF);
  dagdep.add_symbol("brisco_probe_weak", 0x240, kGlobalFunc);
  global_dep.add_symbol("only_in_global_graph", 0x250, kGlobalFunc);
  ref.finish();
  dagdep.finish();
  global_root.finish();
  global_dep.finish();
  // All four objects join the object list, but only global_root is added to the global list.
  for (FakeObject* f : {&ref, &dagdep, &global_root, &global_dep}) link_object(f->obj());
  record_graph(ref.obj(), {ref.obj(), dagdep.obj()});
  // The global root's graph includes global_dep, which is not itself on the global list.
  _rtld_objlist_add(&_rtld_list_global, global_root.obj());
  record_graph(global_root.obj(), {global_root.obj(), global_dep.obj()});

  const Obj_Entry* defobj = nullptr;
  // The image's weak definition gives way to the graph's strong one.
  const Elf32_Sym* sym = _rtld_symlook_default(
      "brisco_probe_weak", _rtld_elf_hash("brisco_probe_weak"), ref.obj(), &defobj, false);
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(defobj, dagdep.obj());
  // A member of a global object's graph is reached even though only the root is global.
  sym = _rtld_symlook_default("only_in_global_graph", _rtld_elf_hash("only_in_global_graph"),
                              ref.obj(), &defobj, false);
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(defobj, global_dep.obj());
  // Relocation does not search the graphs of global objects.
  defobj = nullptr;
  // Index 1 is only_in_global_graph; without the global graphs nothing defines it, so the result
  // is null and defobj stays untouched.
  EXPECT_EQ(_rtld_find_symdef(1, ref.obj(), &defobj, false), nullptr);
  EXPECT_EQ(defobj, nullptr);
}

// ---------------------------------------------------------------- hooks

namespace {

const char* blocked_name = nullptr;
// The block-list hook returns 0 to refuse a name and 1 to allow it.
int refuse_blocked(const char* name) { return strcmp(name, blocked_name) == 0 ? 0 : 1; }

void* override_address = nullptr;
int override_calls = 0;
// Starts at 1 so that a null seen afterwards proves the hook ran and was passed a null current
// address.
void* override_seen_current = reinterpret_cast<void*>(1);
// Returns 0 after storing the replacement address for names starting with "redirect_", and 1 to
// decline every other name. Every call is counted.
int redirect_override_names(const char* refpath, const char* name, void* current, void** out) {
  (void)refpath;
  ++override_calls;
  // 9 is the length of "redirect_".
  if (strncmp(name, "redirect_", 9) != 0) return 1;
  override_seen_current = current;
  *out = override_address;
  return 0;
}

// A zeroed hook table whose size field is set; each test fills in only the hook it needs.
DL_vtbl hooks_vtbl() {
  DL_vtbl v{};
  v.size = DL_VTBL_SIZE;
  return v;
}

}  // namespace

TEST(LookupHooks, BlockedSymbolFailsEvenInTheImage) {
  DL_vtbl v = hooks_vtbl();
  v.sym_blacklist = refuse_blocked;
  blocked_name = "brisco_probe_strong";
  start_loader(&v);
  FakeObject fake("fake_blocked.so");
  fake.add_symbol("brisco_probe_strong", 0, kGlobalFunc, SHN_UNDEF);
  fake.add_symbol("brisco_probe_counted", 0, kGlobalFunc, SHN_UNDEF);
  Obj_Entry* obj = fake.finish();
  link_object(obj);

  StdoutCapture out;
  const Obj_Entry* defobj = nullptr;
  // Index 1 is refused although the image defines it, and the refusal is only printed, not
  // recorded as an error.
  EXPECT_EQ(_rtld_find_symdef(1, obj, &defobj, true), nullptr);
  // Index 2 is allowed and resolves to the image's definition.
  EXPECT_NE(_rtld_find_symdef(2, obj, &defobj, true), nullptr);
  EXPECT_EQ(defobj, _rtld_objmain);
  const std::string log = out.text();
  EXPECT_NE(log.find("symbol brisco_probe_strong is blacklisted"), std::string::npos) << log;
  EXPECT_STREQ(dlerror(), "unknown error");  // reported as blocked, not recorded
}

TEST(LookupHooks, OverrideRedirectsAndSharesRecordsByAddress) {
  DL_vtbl v = hooks_vtbl();
  v.sym_override = redirect_override_names;
  start_loader(&v);
  // Static, so its address stays valid after the test body returns.
  static int replacement = 0;
  override_address = &replacement;

  FakeObject fake("fake_override.so");
  const uint32_t a = fake.add_symbol("redirect_a", 0, kGlobalObject, SHN_UNDEF);
  const uint32_t b = fake.add_symbol("redirect_b", 0, kGlobalObject, SHN_UNDEF);
  const uint32_t kept = fake.add_symbol("brisco_probe_strong", 0, kGlobalFunc, SHN_UNDEF);
  // A 32-bit word at kData against redirect_a with addend 8, so the relocated value can be checked
  // below.
  fake.add_rela(FakeObject::kData, 6 /* R_TRV_32 */, a, 8);
  Obj_Entry* obj = fake.finish();
  link_object(obj);

  const Obj_Entry* defobj = nullptr;
  const Elf32_Sym* sa = _rtld_find_symdef(a, obj, &defobj, false);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(defobj, _rtld_objmain);
  // Nothing in the object's tables holds the overridden address, so the lookup returns an absolute
  // record for it.
  EXPECT_EQ(sa->st_shndx, SHN_ABS);
  EXPECT_EQ(override_seen_current, nullptr);  // nothing defined it: current address 0
  const Elf32_Sym* sb = _rtld_find_symdef(b, obj, &defobj, false);
  // redirect_b gets the same address from the hook, so it reuses the record made for redirect_a.
  EXPECT_EQ(sa, sb);  // one record per address

  // A name the hook declines keeps its definition; the hook saw its address.
  const Elf32_Sym* sk = _rtld_find_symdef(kept, obj, &defobj, false);
  ASSERT_NE(sk, nullptr);
  EXPECT_NE(sk, sa);
  EXPECT_EQ(defobj, _rtld_objmain);

  // Relocation through the main object yields the new address plus the addend.
  ASSERT_EQ(_rtld_relocate_nonplt_objects(obj), 0) << error_text();
  EXPECT_EQ(fake.word_at(FakeObject::kData),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&replacement)) + 8);
}
