// One file, one object: an open of a file that is loaded already, under any path
// that reaches it, gives the loaded object, as a second open of the same path does.
// An object mapped from a caller's buffer is known by its name alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "open_fixture.h"

using namespace opentest;

namespace {

namespace fs = std::filesystem;

// A fresh folder under the test's temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string name = testing::TempDir() + "file_identity-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "no folder " << name;
    path_ = name;
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  std::string operator/(const std::string& file) const { return path_ + "/" + file; }

 private:
  std::string path_;
};

// The objects on the object list (the image's record aside).
int objects_listed() {
  int n = 0;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) ++n;
  return n;
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(OneFile, EverySpellingOfALoadedFileGivesItsObject) {
  start_loader();
  const HookCounts before = hook_counts();
  ScratchFolder scratch;
  const std::string path = path_of("libop_c.so");
  fs::create_symlink(path, scratch / "alias.so");
  fs::create_directory(scratch / "dir");
  fs::create_symlink("../alias.so", scratch / "dir/chained.so");
  ASSERT_EQ(chdir(OPEN_OBJECT_DIR), 0);
  const std::string folder = fs::path(OPEN_OBJECT_DIR).filename();

  void* first = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(first, nullptr) << error_text();
  auto* obj = static_cast<Obj_Entry*>(first);
  EXPECT_NE(obj->ino, 0u);
  const std::string spellings[] = {
      "./libop_c.so",                         // relative to the working folder
      "../" + folder + "/libop_c.so",         // through the parent
      std::string(OPEN_OBJECT_DIR) + "//libop_c.so",
      scratch / "alias.so",                   // a symbolic link
      scratch / "dir/chained.so",             // a link to that link
  };
  clear_events();
  int32_t opens = 1;
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(dlopen(spelling.c_str(), RTLD_NOW), first) << error_text();
    ++opens;
    EXPECT_EQ(obj->dl_refcount, opens);
    EXPECT_EQ(obj->refcount, opens);
    EXPECT_EQ(objects_listed(), 1);
  }
  EXPECT_TRUE(events().empty());  // no second initialiser
  EXPECT_EQ(std::string(obj->path), path);  // the record keeps the name it was mapped under

  for (int32_t i = 0; i < opens; ++i) EXPECT_EQ(dlclose(first), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"fini op_c"});
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  EXPECT_EQ(hook_counts(), before);
}

TEST(OneFile, ANeededNameFoundThroughASearchPathIsTheObjectLoadedUnderAnother) {
  start_loader();
  ASSERT_EQ(chdir(OPEN_OBJECT_DIR), 0);
  void* c = dlopen("./libop_c.so", RTLD_LAZY);
  ASSERT_NE(c, nullptr) << error_text();
  clear_events();
  // B needs libop_c.so, which its run-time path finds under the folder's full path.
  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_NOW);
  ASSERT_NE(b, nullptr) << error_text();
  EXPECT_EQ(events(), std::vector<std::string>{"init op_b"});
  const Needed_Entry* needed = static_cast<Obj_Entry*>(b)->needed;
  ASSERT_NE(needed, nullptr);
  EXPECT_EQ(needed->obj, c);
  EXPECT_EQ(static_cast<Obj_Entry*>(c)->refcount, 2);
  EXPECT_EQ(objects_listed(), 2);
  EXPECT_EQ(function_of<int (*)()>(b, "op_b_value")(), 2);

  EXPECT_EQ(dlclose(c), 0);  // B still needs it
  EXPECT_EQ(listed("./libop_c.so"), c);
  EXPECT_EQ(dlclose(b), 0);
  EXPECT_EQ(_rtld_objlist->next, nullptr);
}

TEST(OneFile, AnotherFileWithTheSameBytesIsAnotherObject) {
  start_loader();
  ScratchFolder scratch;
  fs::copy_file(path_of("libop_c.so"), scratch / "libop_c.so");
  void* original = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  void* copy = dlopen((scratch / "libop_c.so").c_str(), RTLD_LAZY);
  ASSERT_NE(original, nullptr) << error_text();
  ASSERT_NE(copy, nullptr) << error_text();
  EXPECT_NE(copy, original);
  EXPECT_EQ(event_count("init op_c"), 2);
  EXPECT_EQ(dlclose(copy), 0);
  EXPECT_EQ(dlclose(original), 0);
}

TEST(OneFile, AnObjectFromABufferIsKnownByItsName) {
  start_loader();
  const std::string path = path_of("libop_c.so");
  const std::vector<char> bytes = file_bytes(path);
  ASSERT_FALSE(bytes.empty());
  const int size = static_cast<int>(bytes.size());

  void* from_file = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(from_file, nullptr) << error_text();
  // Another name: another object, though the bytes are the file's.
  void* buffered = dlopenbuf("buffered_c.so", bytes.data(), size, RTLD_LAZY);
  ASSERT_NE(buffered, nullptr) << error_text();
  EXPECT_NE(buffered, from_file);
  EXPECT_EQ(static_cast<Obj_Entry*>(buffered)->ino, 0u);
  // The loaded file's path: that object, as for any open of its path.
  EXPECT_EQ(dlopenbuf(path.c_str(), bytes.data(), size, RTLD_LAZY), from_file);
  // And the buffer's object is no file's: a file opened later is mapped on its own.
  EXPECT_EQ(dlclose(from_file), 0);
  EXPECT_EQ(dlclose(from_file), 0);
  void* again = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(again, nullptr) << error_text();
  EXPECT_NE(again, buffered);
  EXPECT_EQ(event_count("init op_c"), 3);
  EXPECT_EQ(dlclose(again), 0);
  EXPECT_EQ(dlclose(buffered), 0);
  EXPECT_EQ(_rtld_objlist->next, nullptr);
}
