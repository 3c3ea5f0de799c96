/* Starts a program and tells when its window first shows a real page: the time from the exec until a
 * viewable window of the given title and size holds at least 24 distinct colours (a blank or single-colour
 * window has one or two; rendered text has dozens). Watching from outside, the same way for every program,
 * keeps the comparison honest: no program reports its own paint.
 *
 *   paint_watch <title> <width> <height> <command> [args...]
 *
 * The program's own output is dropped. Prints "painted <ms> pid <pid>" (or "never painted pid <pid>" after 30
 * s), then keeps the program running until its own standard input closes, and ends it. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static Window find_window(Display* d, Window w, const char* title, int width, int height) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width == width && a.height == height) {
    char* name = NULL;
    if (XFetchName(d, w, &name) && name != NULL) {
      const int match = strcmp(name, title) == 0;
      XFree(name);
      if (match) return w;
    }
  }
  Window root, parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title, width, height);
  if (children) XFree(children);
  return found;
}

static int distinct_colours(Display* d, Window w, int width, int height) {
  XImage* image = XGetImage(d, w, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (image == NULL) return 0;
  enum { kMax = 64 };
  unsigned long seen[kMax];
  int count = 0;
  for (int y = 0; y < height && count < kMax; y += 3) {
    for (int x = 0; x < width && count < kMax; x += 3) {
      const unsigned long p = XGetPixel(image, x, y);
      int known = 0;
      for (int i = 0; i < count && !known; ++i) known = seen[i] == p;
      if (!known) seen[count++] = p;
    }
  }
  XDestroyImage(image);
  return count;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: paint_watch <title> <width> <height> <command> [args...]\n");
    return 2;
  }
  const char* title = argv[1];
  const int width = atoi(argv[2]), height = atoi(argv[3]);
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  XSetErrorHandler(ignore_errors);
  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) {
    /* The program's own output would mix with ours. */
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  int painted = 0;
  while (now_ms() - start < 30000) {
    const Window w = find_window(d, DefaultRootWindow(d), title, width, height);
    if (w != 0 && distinct_colours(d, w, width, height) >= 24) {
      printf("painted %.0f pid %d\n", now_ms() - start, (int)child);
      painted = 1;
      break;
    }
    usleep(10000);
  }
  if (!painted) printf("never painted pid %d\n", (int)child);
  fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  XCloseDisplay(d);
  return painted ? 0 : 1;
}
