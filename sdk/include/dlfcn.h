/* The image's dynamic-linking interface, as loaded code sees it. tools/simcc puts
 * this folder ahead of the host's headers, so these values are the image's own. */
#ifndef BROLT_DLFCN_H
#define BROLT_DLFCN_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTLD_LAZY 1
#define RTLD_NOW 2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0x200
#define RTLD_BIMG 0x400
#define RTLD_MAINLIST 0x800
#define RTLD_UIMG 0x20000

/* Special handles of dlsym, resolved relative to the calling object. */
#define RTLD_SELF ((void*)0)
#define RTLD_NEXT ((void*)-1)
#define RTLD_DEFAULT ((void*)-2)
#define RTLD_SELF_THEN_NEXT ((void*)-3)

typedef struct {
  const char* dli_fname;
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
} Dl_info;

void* dlopen(const char* path, int mode);
void* dlopenbuf(const char* name, const char* buffer, int length, int mode);
int dlclose(void* handle);
void* dlsym(void* handle, const char* name);
int dladdr(const void* address, Dl_info* info);
int dlinfo(void* handle, int request, void* result);
char* dlerror(void);

#ifdef __cplusplus
}
#endif

#endif
