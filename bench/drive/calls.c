// Single calls through a mount, timed one by one: prints the median per call in ms.
//   calls stat DIR N        lstat of each of the first N names of a folder just listed: the
//                           first stat of a name the file system has seen in the listing
//   calls list DIR N        opendir, readdir to the end, closedir
//   calls lslong DIR N      the same with an lstat of each entry, as ls -l does
//   calls read FILE N       open, read to the end, close
// Built by run.sh with the system's C compiler.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void fail(const char* what, const char* path) {
  perror(what);
  fprintf(stderr, "calls: %s failed on %s\n", what, path);
  exit(1);
}

// One call; returns how many entries or bytes it saw, so a broken mount cannot pass unnoticed.
static long once(const char* op, const char* path) {
  if (strcmp(op, "list") == 0 || strcmp(op, "lslong") == 0) {
    DIR* d = opendir(path);
    if (!d) fail("opendir", path);
    long n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
      if (op[1] == 's') {  // lslong
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat", e->d_name);
      }
      n++;
    }
    closedir(d);
    return n;
  }
  if (strcmp(op, "read") == 0) {
    char buf[65536];
    int fd = open(path, O_RDONLY);
    if (fd < 0) fail("open", path);
    long total = 0;
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) total += got;
    if (got < 0) fail("read", path);
    close(fd);
    return total;
  }
  fprintf(stderr, "calls: unknown operation %s\n", op);
  exit(2);
}

// The first lstat of each name after a listing; the kernel has not seen these names yet.
static int stat_listed(const char* path, int n, double* t) {
  DIR* d = opendir(path);
  if (!d) fail("opendir", path);
  char(*names)[256] = calloc((size_t)n, sizeof *names);
  int got = 0;
  struct dirent* e;
  while (got < n && (e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') snprintf(names[got++], sizeof names[0], "%s", e->d_name);
  for (int i = 0; i < got; i++) {
    struct stat st;
    double t0 = now_ms();
    if (fstatat(dirfd(d), names[i], &st, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat", names[i]);
    t[i] = now_ms() - t0;
  }
  closedir(d);
  free(names);
  return got;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: calls stat|list|lslong|read PATH N\n");
    return 2;
  }
  int n = atoi(argv[3]);
  if (n < 1) return 2;
  double* t = calloc((size_t)n, sizeof *t);
  if (strcmp(argv[1], "stat") == 0) {
    if (stat_listed(argv[2], n, t) != n) {
      fprintf(stderr, "calls: %s holds fewer than %d names\n", argv[2], n);
      return 1;
    }
    qsort(t, (size_t)n, sizeof *t, cmp_double);
    printf("%.4f\n", t[n / 2]);
    return 0;
  }
  long first = once(argv[1], argv[2]);
  for (int i = 0; i < n; i++) {
    double t0 = now_ms();
    long seen = once(argv[1], argv[2]);
    t[i] = now_ms() - t0;
    if (seen != first) {
      fprintf(stderr, "calls: %s of %s saw %ld, then %ld\n", argv[1], argv[2], first, seen);
      return 1;
    }
  }
  qsort(t, (size_t)n, sizeof *t, cmp_double);
  printf("%.4f\n", t[n / 2]);
  free(t);
  return 0;
}
