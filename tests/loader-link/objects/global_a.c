/* Opened for the global list: a strong rival of the image and a weak pair.
 * Its only needed library is a builtin name. */
void *dlsym(void *handle, const char *name);

int brisco_probe_strong(void) { return 2; }

__attribute__((weak)) int lt_weak_twice(void) { return 1; }

void *lt_global_dlsym(void *handle, const char *name) { return dlsym(handle, name); }
