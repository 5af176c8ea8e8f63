// Object lists, search paths, address views, object by address and the debugger chain.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "recording_hooks.h"
#include "rtld.h"

namespace {

// Recording hooks are installed so allocations are counted and fail_malloc_after can make one of
// them fail.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    DL_vtbl t = recording_hooks();
    ASSERT_EQ(dlinitex(0, nullptr, &t), 1);
  }
};

// Collects the directories in list order and checks that each stored length matches its text.
std::vector<std::string> dirs(const Search_Path* p) {
  std::vector<std::string> out;
  for (; p != nullptr; p = p->sp_next) {
    EXPECT_EQ(strlen(p->sp_path), p->sp_pathlen);
    out.emplace_back(p->sp_path);
  }
  return out;
}

// A record with one mapping of `size` bytes at `base`, ELF address `va`.
struct FakeObject {
  mmap_info map{};
  Obj_Entry obj{};
  FakeObject(const char* path, uintptr_t base, Elf32_Addr va, uint32_t size) {
    map.va = va;
    map.mapbase_x = reinterpret_cast<caddr_t>(base);
    // The writable view sits 0x100000 above the executable one, so results from the two views can
    // be told apart.
    map.mapbase_w = reinterpret_cast<caddr_t>(base + 0x100000);
    map.mapsize = size;
    obj.path = const_cast<char*>(path);
    obj.mapbases = &map;
    obj.nmapbases = 1;
  }
};

}  // namespace

// Each call appends only directories that are not already present, so "c:a" adds just "c". The
// leading empty parts of ":a:b" and ":d" add nothing, and a null text adds nothing.
TEST_F(Lists, SearchPathsKeepOrderAndSkipDuplicates) {
  Search_Path* list = nullptr;
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } steps[] = {
      {":a:b", {"a", "b"}},
      {"c:a", {"c", "a", "b"}},
      {":d", {"c", "a", "b", "d"}},
      {nullptr, {"c", "a", "b", "d"}},
  };
  for (const auto& s : steps) {
    _rtld_add_paths(&list, s.text);
    EXPECT_EQ(dirs(list), s.expected) << (s.text ? s.text : "(null)");
  }

  Search_Path* other = nullptr;
  // An empty part between two names is kept as an "" entry. Afterwards "::" adds nothing because
  // "" is already listed.
  _rtld_add_paths(&other, "a::b");
  EXPECT_EQ(dirs(other), (std::vector<std::string>{"a", "", "b"}));
  _rtld_add_paths(&other, "::");
  EXPECT_EQ(dirs(other), (std::vector<std::string>{"a", "", "b"}));
}

// x's entry is the first allocation and its text the failing second. That entry is released, y is
// still added, and the error is recorded once.
TEST_F(Lists, SearchPathAllocationFailureSkipsOnlyThatDirectory) {
  Search_Path* list = nullptr;
  const int before = hook_counts().live_allocations;
  fail_malloc_after(2);  // the first directory's text
  _rtld_add_paths(&list, "x:y");
  EXPECT_EQ(dirs(list), (std::vector<std::string>{"y"}));
  EXPECT_STREQ(dlerror(), "failed to add rpath");
  EXPECT_EQ(hook_counts().live_allocations, before + 2) << "only y's entry and text remain";
}

// rtld_memscpy copies the smaller of the two sizes and writes no terminator: "XYZ" into 2 bytes
// gives "XYc----". A negative size on either side returns -1 and leaves dst untouched.
TEST_F(Lists, BoundedCopies) {
  char dst[8] = "-------";
  EXPECT_EQ(rtld_memscpy(dst, 8, "abc", 3), 3);
  EXPECT_STREQ(dst, "abc----");
  EXPECT_EQ(rtld_memscpy(dst, 2, "XYZ", 3), 2);
  EXPECT_STREQ(dst, "XYc----");
  EXPECT_EQ(rtld_memscpy(dst, -1, "abc", 3), -1);
  EXPECT_EQ(rtld_memscpy(dst, 8, "abc", -1), -1);
  EXPECT_STREQ(dst, "XYc----");
  char overlap[] = "abcdef";
  // rtld_memsmove handles overlapping ranges the way memmove does: "abcdef" shifted right by one
  // gives "aabcde".
  EXPECT_EQ(rtld_memsmove(overlap + 1, 5, overlap, 5), 5);
  EXPECT_STREQ(overlap, "aabcde");
}

TEST_F(Lists, ObjlistAppendFindRemove) {
  // An empty list has its last-link pointer aimed at its own head.
  Objlist list = {nullptr, &list.sqh_first};
  Obj_Entry a{}, b{}, c{};
  const int before = hook_counts().live_allocations;
  for (Obj_Entry* o : {&a, &b, &c}) ASSERT_EQ(_rtld_objlist_add(&list, o), 0);
  EXPECT_EQ(_rtld_objlist_find(&list, &b)->obj, &b);
  _rtld_objlist_remove(&list, &c);  // the last: the tail moves back
  ASSERT_EQ(_rtld_objlist_add(&list, &c), 0);
  _rtld_objlist_remove(&list, &a);
  _rtld_objlist_remove(&list, &a);  // absent: nothing happens
  std::vector<Obj_Entry*> order;
  for (Objlist_Entry* e = list.sqh_first; e != nullptr; e = e->link.sqe_next) order.push_back(e->obj);
  EXPECT_EQ(order, (std::vector<Obj_Entry*>{&b, &c}));
  _rtld_objlist_remove(&list, &b);
  _rtld_objlist_remove(&list, &c);
  EXPECT_EQ(list.sqh_first, nullptr);
  EXPECT_EQ(list.sqh_last, &list.sqh_first);
  // Each add allocates one entry and each remove frees it, so emptying the list returns the count
  // to its start.
  EXPECT_EQ(hook_counts().live_allocations, before);

  // When the entry's 8-byte allocation fails, add returns -1, the list stays empty and the failure
  // text is recorded.
  fail_malloc_after(1);
  EXPECT_EQ(_rtld_objlist_add(&list, &a), -1);
  EXPECT_EQ(list.sqh_first, nullptr);
  EXPECT_STREQ(dlerror(), "failed to malloc (0x8 B)");
}

// ELF addresses from va up to and including va + size map into the view: 0x1000 maps to
// 0x40000000, and the end 0x3000 maps to 0x40002000. The same 0x1800 in the writable view maps to
// 0x40100000 + 0x800.
TEST_F(Lists, AddressViewsIncludeTheEndOfAMapping) {
  FakeObject o("./x.so", 0x40000000, 0x1000, 0x2000);
  EXPECT_EQ(_rtld_elfva_to_sysva(&o.obj, 0x1000), reinterpret_cast<caddr_t>(0x40000000));
  EXPECT_EQ(_rtld_elfva_to_sysva(&o.obj, 0x3000), reinterpret_cast<caddr_t>(0x40002000));
  EXPECT_EQ(_rtld_elfva_to_sysva_w(&o.obj, 0x1800), reinterpret_cast<caddr_t>(0x40100800));
  EXPECT_STREQ(dlerror(), "unknown error");
  EXPECT_EQ(_rtld_elfva_to_sysva(&o.obj, 0x3001), nullptr);
  EXPECT_STREQ(dlerror(), "RX VA 0x3001 outside ELF segment");
  _rtld_error_clear();
  EXPECT_EQ(_rtld_elfva_to_sysva_w(&o.obj, 0xFFF), nullptr);
  EXPECT_STREQ(dlerror(), "RW VA 0xFFF outside ELF segment");
  // A record with no mappings yields null.
  Obj_Entry empty{};
  EXPECT_EQ(_rtld_elfva_to_sysva(&empty, 0), nullptr);
}

TEST_F(Lists, ObjectFromAddressPrefersLoadedObjects) {
  FakeObject o("./x.so", 0x40000000, 0, 0x2000);
  // Links the fake object after the self record so the lookup reaches it.
  _rtld_objself.next = &o.obj;
  EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(0x40000001)), &o.obj);
  EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(0x40001FFF)), &o.obj);
  // The first byte belongs to the object (a DSO handle at ELF address 0 names
  // it); the byte just past the end does not: the image answers.
  EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(0x40000000)), &o.obj);
  EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(0x40002000)), &_rtld_objself);
  EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(&dlopen)), &_rtld_objself);
  // Unlinks the stack object again before it goes out of scope.
  _rtld_objself.next = nullptr;
}

// Each add appends after the self record's linkmap with l_addr set to the executable base and
// l_name set to the path. Each delete relinks the neighbours around the removed entry.
TEST_F(Lists, DebuggerChainAddAndDelete) {
  FakeObject a("./a.so", 0x40000000, 0, 0x1000), b("./b.so", 0x50000000, 0, 0x1000);
  _rtld_linkmap_add(&a.obj);
  _rtld_linkmap_add(&b.obj);
  struct link_map* self = &_rtld_objself.linkmap;
  ASSERT_EQ(_rtld_debug.r_map, self);
  ASSERT_EQ(self->l_next, &a.obj.linkmap);
  EXPECT_EQ(a.obj.linkmap.l_prev, self);
  EXPECT_EQ(a.obj.linkmap.l_next, &b.obj.linkmap);
  EXPECT_EQ(a.obj.linkmap.l_addr, reinterpret_cast<caddr_t>(0x40000000));
  EXPECT_STREQ(b.obj.linkmap.l_name, "./b.so");
  _rtld_linkmap_delete(&a.obj);
  EXPECT_EQ(self->l_next, &b.obj.linkmap);
  EXPECT_EQ(b.obj.linkmap.l_prev, self);
  _rtld_linkmap_delete(&b.obj);
  EXPECT_EQ(self->l_next, nullptr);
  EXPECT_EQ(_rtld_debug.r_state, RT_CONSISTENT);
}
