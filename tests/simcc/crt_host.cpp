// An i386 program that opens an object with the host's dynamic linker, which
// like the simulator's runs only DT_INIT and DT_FINI, and reports each step.
#include <dlfcn.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string path = argv[1];
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  std::puts("opened");
  auto touch = reinterpret_cast<const char* (*)()>(dlsym(handle, "touch"));
  if (!touch) return 1;
  touch();
  touch();
  std::puts("touched");
  dlclose(handle);
  std::puts("closed");
  std::fflush(stdout);
  return 0;
}
