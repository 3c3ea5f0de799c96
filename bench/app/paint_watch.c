/* Starts a program and tells when its window first shows something and when it shows its real page. Watched
 * from outside, the same way for every program (no program reports its own paint), by reading the window's
 * pixels every 10 ms:
 *
 *   painted  the first moment a viewable window of the given title and size holds at least 24 distinct
 *            colours (a blank or single-colour window has one or two; rendered text has dozens). A loading
 *            placeholder (a logo and "one sec…") already counts here.
 *   settled  with --match: the first moment the window shows the page of the reference image (binary PPM of
 *            the same size), every pixel but one in 200 within a shade of it (32 levels a channel: software
 *            and GL drawing of one page differ by less, a placeholder and the page it waits for by far more).
 *            Without: the first moment the window held the image it then kept unchanged for the settle time
 *            (default 1000 ms, not counted), which is how a reference is taken; a placeholder held that long
 *            on a loaded machine passes it, so a caller checks the image it keeps (--late).
 *
 *   paint_watch [--settle <ms>] [--match <file.ppm>] [--save <file.ppm>] [--late <file.ppm>] <title> <width>
 *               <height> <command> [args...]
 *
 * --save writes the settled image, --late the window's image when the standard input closes (binary PPM).
 * The program's own output is dropped. Prints "painted <ms> settled <ms> pid <pid>" ("never painted pid
 * <pid>" or "painted <ms> never settled pid <pid>" after 30 s), then keeps the program running until its own
 * standard input closes, and ends it. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kPollUs = 10000, kGiveUpMs = 30000, kPaintedColours = 24 };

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

static int matches(Display* d, Window w, const char* title, int width, int height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width != width || a.height != height)
    return 0;
  char* name = NULL;
  if (!XFetchName(d, w, &name) || name == NULL) return 0;
  const int match = strcmp(name, title) == 0;
  XFree(name);
  return match;
}

static Window find_window(Display* d, Window w, const char* title, int width, int height) {
  if (matches(d, w, title, width, height)) return w;
  Window root, parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title, width, height);
  if (children) XFree(children);
  return found;
}

/* Reads a window's pixels, through shared memory where the server offers it (a frame every 10 ms over the
 * socket would itself load the machine the programs start on). */
struct Grabber {
  Display* d;
  int width, height;
  XImage* shared;
  XShmSegmentInfo segment;
};

static void grabber_open(struct Grabber* g, Display* d, int width, int height) {
  memset(g, 0, sizeof *g);
  g->d = d;
  g->width = width;
  g->height = height;
  if (!XShmQueryExtension(d)) return;
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  g->shared = XShmCreateImage(d, visual, (unsigned)DefaultDepth(d, DefaultScreen(d)), ZPixmap, NULL,
                              &g->segment, (unsigned)width, (unsigned)height);
  if (g->shared == NULL) return;
  g->segment.shmid =
      shmget(IPC_PRIVATE, (size_t)g->shared->bytes_per_line * (size_t)height, IPC_CREAT | 0600);
  g->segment.shmaddr = g->shared->data = shmat(g->segment.shmid, NULL, 0);
  g->segment.readOnly = False;
  XShmAttach(d, &g->segment);
  XSync(d, False);
  shmctl(g->segment.shmid, IPC_RMID, NULL); /* gone once both sides detach */
}

/* The window's image (owned by the grabber when shared: not to be destroyed), or NULL. A server that cannot
 * share memory with us (another host, a refused segment) is read over the socket instead. */
static XImage* grab(struct Grabber* g, Window w, int* owned) {
  *owned = 0;
  if (g->shared != NULL && XShmGetImage(g->d, w, g->shared, 0, 0, AllPlanes)) return g->shared;
  *owned = 1;
  return XGetImage(g->d, w, 0, 0, (unsigned)g->width, (unsigned)g->height, AllPlanes, ZPixmap);
}

static int distinct_colours(XImage* image, int width, int height) {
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
  return count;
}

/* Every pixel counts: a changed letter is a changed page. Read a row at a time, so the hash costs the
 * watcher a few milliseconds at most. */
static uint64_t image_hash(XImage* image, int width, int height) {
  uint64_t h = 1469598103934665603ULL;
  const size_t row_bytes = (size_t)width * (size_t)image->bits_per_pixel / 8;
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = (const unsigned char*)image->data + (size_t)y * (size_t)image->bytes_per_line;
    for (size_t i = 0; i + 8 <= row_bytes; i += 8) {
      uint64_t word;
      memcpy(&word, row + i, 8);
      h = (h ^ word) * 1099511628211ULL;
    }
  }
  return h;
}

/* The reference's pixels (RGB, row by row), or NULL when it is not a binary PPM of the given size. */
static unsigned char* load_ppm(const char* path, int width, int height) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  int w = 0, h = 0, max = 0;
  unsigned char* pixels = NULL;
  if (fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && w == width && h == height && max == 255 &&
      fgetc(f) == '\n') {
    const size_t size = (size_t)width * (size_t)height * 3;
    pixels = malloc(size);
    if (pixels != NULL && fread(pixels, 1, size, f) != size) {
      free(pixels);
      pixels = NULL;
    }
  }
  fclose(f);
  return pixels;
}

static int shade_apart(unsigned a, unsigned b) { return (a > b ? a - b : b - a) > 32; }

static int shows_reference(XImage* image, const unsigned char* reference, int width, int height) {
  const long allowed = (long)width * height / 200;
  long apart = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned char* r = reference + ((size_t)y * (size_t)width + (size_t)x) * 3;
      if (shade_apart((unsigned)((p & image->red_mask) >> 16), r[0]) ||
          shade_apart((unsigned)((p & image->green_mask) >> 8), r[1]) ||
          shade_apart((unsigned)(p & image->blue_mask), r[2])) {
        if (++apart > allowed) return 0;
      }
    }
  }
  return 1;
}

static void save_ppm(const char* path, XImage* image, int width, int height) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return;
  fprintf(f, "P6\n%d %d\n255\n", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {(unsigned char)((p & image->red_mask) >> 16),
                                    (unsigned char)((p & image->green_mask) >> 8),
                                    (unsigned char)(p & image->blue_mask)};
      fwrite(rgb, 1, 3, f);
    }
  }
  fclose(f);
}

int main(int argc, char** argv) {
  int settle_ms = 1000;
  const char* save = NULL;
  const char* late = NULL;
  const char* match = NULL;
  int first = 1;
  while (first + 1 < argc && strncmp(argv[first], "--", 2) == 0) {
    if (strcmp(argv[first], "--settle") == 0) settle_ms = atoi(argv[first + 1]);
    if (strcmp(argv[first], "--save") == 0) save = argv[first + 1];
    if (strcmp(argv[first], "--late") == 0) late = argv[first + 1];
    if (strcmp(argv[first], "--match") == 0) match = argv[first + 1];
    first += 2;
  }
  if (argc - first < 4) {
    fprintf(stderr,
            "usage: paint_watch [--settle <ms>] [--match <file.ppm>] [--save <file.ppm>] [--late "
            "<file.ppm>] <title> <width> <height> <command> [args...]\n");
    return 2;
  }
  const char* title = argv[first];
  const int width = atoi(argv[first + 1]), height = atoi(argv[first + 2]);
  char** command = argv + first + 3;
  unsigned char* reference = NULL;
  if (match != NULL && (reference = load_ppm(match, width, height)) == NULL) {
    fprintf(stderr, "paint_watch: %s is no binary PPM of %d x %d\n", match, width, height);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  XSetErrorHandler(ignore_errors);
  struct Grabber grabber;
  grabber_open(&grabber, d, width, height);
  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) {
    /* The program's own output would mix with ours. */
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execvp(command[0], command);
    _exit(127);
  }
  double painted = -1, settled = -1, last_change = -1;
  uint64_t last_hash = 0;
  Window w = 0;
  while (settled < 0 && now_ms() - start < kGiveUpMs) {
    usleep(kPollUs);
    if (w == 0 || !matches(d, w, title, width, height))
      w = find_window(d, DefaultRootWindow(d), title, width, height);
    if (w == 0) continue;
    const double at = now_ms() - start;
    int owned = 0;
    XImage* image = grab(&grabber, w, &owned);
    if (image == NULL) continue;
    if (painted < 0 && distinct_colours(image, width, height) >= kPaintedColours) painted = at;
    if (painted >= 0) {
      const uint64_t h = image_hash(image, width, height);
      if (last_change < 0 || h != last_hash) {
        last_hash = h;
        last_change = at;
        if (reference != NULL && shows_reference(image, reference, width, height)) settled = at;
      } else if (reference == NULL && at - last_change >= settle_ms) {
        settled = last_change;
      }
      if (settled >= 0 && save != NULL) save_ppm(save, image, width, height);
    }
    if (owned) XDestroyImage(image);
  }
  if (painted < 0) {
    printf("never painted pid %d\n", (int)child);
  } else if (settled < 0) {
    printf("painted %.0f never settled pid %d\n", painted, (int)child);
  } else {
    printf("painted %.0f settled %.0f pid %d\n", painted, settled, (int)child);
  }
  fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  if (late != NULL && w != 0) {
    int owned = 0;
    XImage* image = grab(&grabber, w, &owned);
    if (image != NULL) save_ppm(late, image, width, height);
    if (image != NULL && owned) XDestroyImage(image);
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  XCloseDisplay(d);
  free(reference);
  return settled >= 0 ? 0 : 1;
}
