/* A host program with a counter that its plug-in raises through bump(): the
 * plug-in names this object as a needed library, found through the search path,
 * so its bump() is this object's only when the loader knows the file it reaches
 * is the one the launcher opened, under whatever name. */
#include <dlfcn.h>
#include <stdio.h>

int counter;

void bump(void) { counter++; }

int main(void) {
  void *plugin = dlopen("./liblaunch_plugin_counter.so", RTLD_NOW | RTLD_GLOBAL);
  if (plugin == NULL) {
    printf("plug-in not opened: %s\n", dlerror());
    return 1;
  }
  void (*run)(void) = (void (*)(void))dlsym(plugin, "plugin_run");
  if (run == NULL) return 2;
  run();
  printf("counter=%d\n", counter);
  fflush(stdout);
  return dlclose(plugin);
}
