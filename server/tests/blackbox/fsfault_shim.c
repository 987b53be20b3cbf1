/* A file-system fault for the black-box tests, loaded into the real server
 * with LD_PRELOAD: it fails calls of one family on paths under one folder
 * (or one file) with EIO or ENOSPC, the way a failing disk does.
 *
 * Set by the environment:
 *   BRINDLEX_FSFAULT_PATH   the folder or file; a call counts when its path
 *                           is this one or lies below it (required)
 *   BRINDLEX_FSFAULT_CALL   the family: open, write, fsync, rename, link,
 *                           unlink or mkdir (required)
 *   BRINDLEX_FSFAULT_NTH    the first counted call that fails (default 1)
 *   BRINDLEX_FSFAULT_COUNT  how many calls fail from there on; 0 for every
 *                           one (a dead disk); default 1 (a passing fault)
 *   BRINDLEX_FSFAULT_ERRNO  EIO (default) or ENOSPC
 *   BRINDLEX_FSFAULT_WHILE  a file: calls are counted, and failed, only
 *                           while it exists, so a test arms the fault when
 *                           it wants to
 *   BRINDLEX_FSFAULT_LOG    a file that gets one line per failed call
 *
 * For write and fsync the path is the one the descriptor was opened at; the
 * *at forms resolve their directory descriptor the same way. The shim's own
 * look-ups (readlink, access) are not among the families, so it never
 * counts itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum family { F_NONE, F_OPEN, F_WRITE, F_FSYNC, F_RENAME, F_LINK, F_UNLINK, F_MKDIR };

static struct {
  int ready;
  enum family family;
  char path[PATH_MAX];
  size_t path_len;
  long nth;
  long count;
  int err;
  const char* armed_by;
  const char* log;
} cfg;

static long counted; /* calls counted so far (atomic) */

static void configure(void) {
  const char* path = getenv("BRINDLEX_FSFAULT_PATH");
  const char* call = getenv("BRINDLEX_FSFAULT_CALL");
  if (!path || !call || strlen(path) >= sizeof cfg.path) return;
  static const struct {
    const char* name;
    enum family family;
  } names[] = {{"open", F_OPEN},     {"write", F_WRITE},   {"fsync", F_FSYNC}, {"rename", F_RENAME},
               {"link", F_LINK},     {"unlink", F_UNLINK}, {"mkdir", F_MKDIR}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(call, names[i].name) == 0) cfg.family = names[i].family;
  strcpy(cfg.path, path);
  cfg.path_len = strlen(path);
  while (cfg.path_len > 1 && cfg.path[cfg.path_len - 1] == '/') cfg.path[--cfg.path_len] = '\0';
  const char* nth = getenv("BRINDLEX_FSFAULT_NTH");
  const char* count = getenv("BRINDLEX_FSFAULT_COUNT");
  const char* err = getenv("BRINDLEX_FSFAULT_ERRNO");
  cfg.nth = nth ? atol(nth) : 1;
  cfg.count = count ? atol(count) : 1;
  cfg.err = err && strcmp(err, "ENOSPC") == 0 ? ENOSPC : EIO;
  cfg.armed_by = getenv("BRINDLEX_FSFAULT_WHILE");
  cfg.log = getenv("BRINDLEX_FSFAULT_LOG");
}

__attribute__((constructor)) static void shim_init(void) {
  configure();
  cfg.ready = 1;
}

/* The next definition of `name` (libc's), looked up once. */
#define real(name)                                                     \
  ({                                                                   \
    static void* slot;                                                 \
    void* found = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);            \
    if (!found) {                                                      \
      found = dlsym(RTLD_NEXT, name);                                  \
      __atomic_store_n(&slot, found, __ATOMIC_RELEASE);                \
    }                                                                  \
    found;                                                             \
  })

static int under(const char* path) {
  if (!path || strncmp(path, cfg.path, cfg.path_len) != 0) return 0;
  return path[cfg.path_len] == '\0' || path[cfg.path_len] == '/';
}

/* The path a descriptor was opened at ("" when unknown). */
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* The absolute path of `path` taken relative to `dirfd`. */
static const char* at_path(int dirfd, const char* path, char* buf, size_t size) {
  if (!path || path[0] == '/' || dirfd == AT_FDCWD) return path;
  fd_path(dirfd, buf, size);
  size_t len = strlen(buf);
  snprintf(buf + len, size - len, "/%s", path);
  return buf;
}

static void note(const char* what, const char* path) {
  if (!cfg.log) return;
  int (*real_open)(const char*, int, ...) = real("open");
  ssize_t (*real_write)(int, const void*, size_t) = real("write");
  int fd = real_open(cfg.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "%s %s %s\n", what, path, cfg.err == ENOSPC ? "ENOSPC" : "EIO");
  if (n > 0) (void)real_write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

/* Whether this call of `family` on `path` (or on `other`, the second path of
 * a rename) is to fail; sets errno when it is. A call counts once. */
static int fails2(enum family family, const char* what, const char* path, const char* other) {
  if (!cfg.ready || family != cfg.family) return 0;
  if (!under(path)) {
    if (!under(other)) return 0;
    path = other;
  }
  if (cfg.armed_by && access(cfg.armed_by, F_OK) != 0) return 0;
  long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (n < cfg.nth || (cfg.count > 0 && n >= cfg.nth + cfg.count)) return 0;
  note(what, path);
  errno = cfg.err;
  return 1;
}

static int fails(enum family family, const char* what, const char* path) {
  return fails2(family, what, path, NULL);
}

static int fd_fails(enum family family, const char* what, int fd) {
  if (!cfg.ready || family != cfg.family) return 0;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  return fails(family, what, path);
}

/* ---- open ---------------------------------------------------------------- */

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(name)                                                   \
  int name(const char* path, int flags, ...) {                            \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_of(flags, ap);                                     \
    va_end(ap);                                                           \
    if (fails(F_OPEN, #name, path)) return -1;                            \
    int (*next)(const char*, int, ...) = real(#name);                     \
    return next(path, flags, mode);                                       \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                 \
  int name(int dirfd, const char* path, int flags, ...) {                 \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_of(flags, ap);                                     \
    va_end(ap);                                                           \
    char buf[PATH_MAX];                                                   \
    if (fails(F_OPEN, #name, at_path(dirfd, path, buf, sizeof buf))) return -1; \
    int (*next)(int, const char*, int, ...) = real(#name);                \
    return next(dirfd, path, flags, mode);                                \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int __open_2(const char* path, int flags) {
  if (fails(F_OPEN, "open", path)) return -1;
  int (*next)(const char*, int) = real("__open_2");
  return next(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (fails(F_OPEN, "open", path)) return -1;
  int (*next)(const char*, int) = real("__open64_2");
  return next(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  char buf[PATH_MAX];
  if (fails(F_OPEN, "openat", at_path(dirfd, path, buf, sizeof buf))) return -1;
  int (*next)(int, const char*, int) = real("__openat_2");
  return next(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  char buf[PATH_MAX];
  if (fails(F_OPEN, "openat", at_path(dirfd, path, buf, sizeof buf))) return -1;
  int (*next)(int, const char*, int) = real("__openat64_2");
  return next(dirfd, path, flags);
}

/* ---- write ----------------------------------------------------------------- */

ssize_t write(int fd, const void* bytes, size_t size) {
  if (fd_fails(F_WRITE, "write", fd)) return -1;
  ssize_t (*next)(int, const void*, size_t) = real("write");
  return next(fd, bytes, size);
}
ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
  if (fd_fails(F_WRITE, "pwrite", fd)) return -1;
  ssize_t (*next)(int, const void*, size_t, off_t) = real("pwrite");
  return next(fd, bytes, size, at);
}
ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t at) {
  if (fd_fails(F_WRITE, "pwrite64", fd)) return -1;
  ssize_t (*next)(int, const void*, size_t, off_t) = real("pwrite64");
  return next(fd, bytes, size, at);
}
ssize_t writev(int fd, const struct iovec* iov, int n) {
  if (fd_fails(F_WRITE, "writev", fd)) return -1;
  ssize_t (*next)(int, const struct iovec*, int) = real("writev");
  return next(fd, iov, n);
}

/* ---- fsync ----------------------------------------------------------------- */

int fsync(int fd) {
  if (fd_fails(F_FSYNC, "fsync", fd)) return -1;
  int (*next)(int) = real("fsync");
  return next(fd);
}
int fdatasync(int fd) {
  if (fd_fails(F_FSYNC, "fdatasync", fd)) return -1;
  int (*next)(int) = real("fdatasync");
  return next(fd);
}

/* ---- rename, link, unlink, mkdir --------------------------------------------- */

int rename(const char* from, const char* to) {
  if (fails2(F_RENAME, "rename", from, to)) return -1;
  int (*next)(const char*, const char*) = real("rename");
  return next(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  char a[PATH_MAX], b[PATH_MAX];
  if (fails2(F_RENAME, "renameat", at_path(fromfd, from, a, sizeof a), at_path(tofd, to, b, sizeof b)))
    return -1;
  int (*next)(int, const char*, int, const char*) = real("renameat");
  return next(fromfd, from, tofd, to);
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  char a[PATH_MAX], b[PATH_MAX];
  if (fails2(F_RENAME, "renameat2", at_path(fromfd, from, a, sizeof a), at_path(tofd, to, b, sizeof b)))
    return -1;
  int (*next)(int, const char*, int, const char*, unsigned) = real("renameat2");
  return next(fromfd, from, tofd, to, flags);
}
int link(const char* from, const char* to) {
  if (fails(F_LINK, "link", to)) return -1;
  int (*next)(const char*, const char*) = real("link");
  return next(from, to);
}
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  char b[PATH_MAX];
  if (fails(F_LINK, "linkat", at_path(tofd, to, b, sizeof b))) return -1;
  int (*next)(int, const char*, int, const char*, int) = real("linkat");
  return next(fromfd, from, tofd, to, flags);
}
int unlink(const char* path) {
  if (fails(F_UNLINK, "unlink", path)) return -1;
  int (*next)(const char*) = real("unlink");
  return next(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  char buf[PATH_MAX];
  if (fails(F_UNLINK, "unlinkat", at_path(dirfd, path, buf, sizeof buf))) return -1;
  int (*next)(int, const char*, int) = real("unlinkat");
  return next(dirfd, path, flags);
}
int rmdir(const char* path) {
  if (fails(F_UNLINK, "rmdir", path)) return -1;
  int (*next)(const char*) = real("rmdir");
  return next(path);
}
int mkdir(const char* path, mode_t mode) {
  if (fails(F_MKDIR, "mkdir", path)) return -1;
  int (*next)(const char*, mode_t) = real("mkdir");
  return next(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  char buf[PATH_MAX];
  if (fails(F_MKDIR, "mkdirat", at_path(dirfd, path, buf, sizeof buf))) return -1;
  int (*next)(int, const char*, mode_t) = real("mkdirat");
  return next(dirfd, path, mode);
}
