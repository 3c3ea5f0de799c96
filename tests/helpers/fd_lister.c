// Stands in for a helper program the application starts (xdg-open, dbus-send): lists the descriptors it
// was started with, each with what it points at, into the FIFO named after it in $MURMELO_TEST_FD_REPORTS.
// Answers 1 as dbus-send (no file manager took the request), else 0.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char report[16384];
  size_t used = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return 2;
  const int own = dirfd(fds);
  for (struct dirent* e = readdir(fds); e != NULL; e = readdir(fds)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    char link[64];
    char target[PATH_MAX] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) target[n] = '\0';
    const int w = snprintf(report + used, sizeof report - used, "%s -> %s\n", e->d_name, target);
    if (w > 0 && (size_t)w < sizeof report - used) used += (size_t)w;
  }
  closedir(fds);
  const char* slash = strrchr(argv[0], '/');
  const char* name = slash != NULL ? slash + 1 : argv[0];
  const char* folder = getenv("MURMELO_TEST_FD_REPORTS");
  if (folder == NULL) return 2;
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  const int out = open(path, O_WRONLY);
  if (out < 0) return 2;
  if (write(out, report, used) != (ssize_t)used) return 2;
  close(out);
  return strcmp(name, "dbus-send") == 0 ? 1 : 0;
}
