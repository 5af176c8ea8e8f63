// The image's ftruncate, which loaded code binds to, goes through the system's hook.
#include <sys/types.h>
#include <unistd.h>

#include "sys_layer.h"

extern "C" int ftruncate(int fd, off_t length) noexcept {
  return sys_ftrunc(fd, static_cast<int>(length));
}
