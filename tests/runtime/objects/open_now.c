/* Driver of the runtime tests: opens the object named by its first argument with
 * immediate binding (every reference resolved at the open, so a name the image does
 * not export fails here with the loader's text), then calls its run_area and prints
 * one result line after closing it: "result: pass", "result: failed at line N" or why
 * it could not run. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    printf("result: usage: libopen_now.so OBJECT\n");
    return 2;
  }
  void *object = dlopen(argv[1], RTLD_NOW);
  if (!object) {
    printf("result: open failed: %s\n", dlerror());
    return 3;
  }
  int (*run_area)(void) = (int (*)(void))dlsym(object, "run_area");
  if (!run_area) {
    printf("result: no run_area: %s\n", dlerror());
    return 4;
  }
  const int line = run_area();
  /* The close runs the object's finalisers: part of the result. */
  if (dlclose(object) != 0) {
    printf("result: close failed: %s\n", dlerror());
    return 5;
  }
  if (line == 0) printf("result: pass\n");
  else printf("result: failed at line %d\n", line);
  fflush(stdout);
  return line == 0 ? 0 : 1;
}
