/* POSIX files and folders in the working folder: status, access, the working folder,
 * folder listing, descriptors and offsets. Built with 64-bit file offsets, offsets past
 * 4 GiB work; without, an offset past 2 GiB is refused with EOVERFLOW. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "area_check.h"

/* Makes PARENT/files_area with three files, lists it and removes it. */
static int folders(const char *parent) {
  char folder[PATH_MAX];
  snprintf(folder, sizeof folder, "%s/files_area", parent);
  CHECK(mkdir(folder, 0750) == 0);
  CHECK(mkdir(folder, 0750) == -1 && errno == EEXIST);
  struct stat st;
  CHECK(stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0750);

  char before[PATH_MAX], inside[PATH_MAX];
  CHECK(getcwd(before, sizeof before) != NULL);
  CHECK(chdir(folder) == 0);
  CHECK(getcwd(inside, sizeof inside) != NULL);
  CHECK(strcmp(inside + strlen(inside) - 11, "/files_area") == 0);
  CHECK(getcwd(inside, 2) == NULL && errno == ERANGE);
  for (const char *name = "abc"; *name; ++name) {
    char path[2] = {*name, 0};
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0640);
    CHECK(fd >= 0);
    CHECK(close(fd) == 0);
  }
  CHECK(chdir(before) == 0);

  DIR *listing = opendir(folder);
  CHECK(listing != NULL);
  int seen = 0, entries = 0;
  errno = 0;
  for (struct dirent *entry; (entry = readdir(listing)) != NULL;) {
    ++entries;
    if (strlen(entry->d_name) == 1 && entry->d_name[0] >= 'a' && entry->d_name[0] <= 'c')
      seen |= 1 << (entry->d_name[0] - 'a');
  }
  CHECK(errno == 0);
  CHECK(closedir(listing) == 0);
  CHECK(seen == 7 && entries == 5);  /* a, b, c, "." and ".." */

  CHECK(rmdir(folder) == -1 && errno == ENOTEMPTY);
  for (const char *name = "abc"; *name; ++name) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%c", folder, *name);
    CHECK(unlink(path) == 0);
  }
  CHECK(rmdir(folder) == 0);
  CHECK(stat(folder, &st) == -1 && errno == ENOENT);
  return 0;
}

static int descriptors(void) {
  const char *path = "files_area.bin";
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0);
  CHECK(access(path, R_OK | W_OK) == 0 && access(path, X_OK) == -1 && errno == EACCES);
  CHECK(access("files_area.none", F_OK) == -1 && errno == ENOENT);
  CHECK(isatty(fd) == 0 && errno == ENOTTY);
  CHECK(write(fd, "0123456789", 10) == 10);

  /* A duplicate shares the offset. */
  const int copy = dup(fd);
  CHECK(copy >= 0 && copy != fd);
  CHECK(lseek(fd, 3, SEEK_SET) == 3);
  char c = 0;
  CHECK(read(copy, &c, 1) == 1 && c == '3');
  CHECK(lseek(fd, 0, SEEK_CUR) == 4);
  struct stat by_fd, by_name;
  CHECK(fstat(copy, &by_fd) == 0 && stat(path, &by_name) == 0);
  CHECK(by_fd.st_ino == by_name.st_ino && by_fd.st_size == 10 && S_ISREG(by_fd.st_mode));
  CHECK(close(copy) == 0);

#if _FILE_OFFSET_BITS == 64
  CHECK(sizeof(off_t) == 8);
  /* A sparse byte just past 4 GiB. */
  const off_t far = ((off_t)1 << 32) + 5;
  CHECK(lseek(fd, far, SEEK_SET) == far);
  CHECK(write(fd, "!", 1) == 1);
  CHECK(fstat(fd, &by_fd) == 0 && by_fd.st_size == far + 1);
  CHECK(lseek(fd, -1, SEEK_END) == far);
#else
  CHECK(sizeof(off_t) == 4);
  CHECK(lseek(fd, INT_MAX, SEEK_SET) == INT_MAX);
  CHECK(lseek(fd, 1, SEEK_CUR) == -1 && errno == EOVERFLOW);
#endif
  CHECK(close(fd) == 0);
  CHECK(unlink(path) == 0);
  CHECK(unlink(path) == -1 && errno == ENOENT);
  return 0;
}

int run_area(void) {
  /* In the working folder, on a disk file system: with 32-bit offsets too, though such
   * a file system numbers a listing's positions with 64-bit values under the simulator. */
  RUN(folders("."));
  RUN(descriptors());
  return 0;
}
