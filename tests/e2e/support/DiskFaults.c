/* Preloaded into a server under test: makes its writes or its syncs fail with the errno a
 * control file names, while that file exists, so a test can fill the disk, break its syncs or
 * hit a file-size limit and mend them again without root or a filesystem of its own.
 *
 * RELAY_DISK_FAULTS names the control folder: a file "write" there fails write, pwrite and
 * pwrite64, a file "read" fails read, pread and pread64, a file "sync" fails fsync and fdatasync,
 * each with the errno its first word names
 * ("ENOSPC", "EFBIG", "EDQUOT", else EIO); a second word limits the fault to the paths that end
 * with it (a file's "-shm", a folder's "/saves"). A file "sync-delay" makes each fsync and
 * fdatasync first wait the milliseconds it holds, a disk whose syncs stall. Only regular files
 * (and, for syncs, folders) under the path RELAY_DISK_FAULTS_UNDER names are touched; pipes,
 * sockets and the console never are. Built without sanitizers: the server's own interceptors,
 * when it has them, call these through the next definition of each name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*WriteCall)(int, const void*, size_t);
typedef ssize_t (*PwriteCall)(int, const void*, size_t, off_t);
typedef ssize_t (*ReadCall)(int, void*, size_t);
typedef ssize_t (*PreadCall)(int, void*, size_t, off_t);
typedef int (*SyncCall)(int);

/* Sets the function pointer at `slot` to the next definition of `name`; copied, since ISO C
 * converts no object pointer to a function pointer. */
static void Resolve(const char* name, void* slot) {
  void* next = dlsym(RTLD_NEXT, name);
  /* Nothing can be written about it: writing comes back here. */
  if (next == NULL) abort();
  memcpy(slot, &next, sizeof next);
}

/* The path `fd` is open on, into `target`; 0 when it cannot be read. */
static int FdPath(int fd, char* target, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, size - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return 1;
}

/* Whether `fd` is a regular file (or, with `folders`, a folder) under RELAY_DISK_FAULTS_UNDER
 * (anywhere when unset) whose path ends with `suffix` (any when empty). */
static int InScope(int fd, int folders, const char* suffix) {
  struct stat status;
  if (fstat(fd, &status) != 0) return 0;
  if (!S_ISREG(status.st_mode) && !(folders && S_ISDIR(status.st_mode))) return 0;
  const char* under = getenv("RELAY_DISK_FAULTS_UNDER");
  const int anywhere = under == NULL || *under == '\0';
  if (anywhere && *suffix == '\0') return 1;
  char target[4096];
  if (!FdPath(fd, target, sizeof target)) return 0;
  if (!anywhere) {
    /* A folder's own path lacks the trailing slash of `under`. */
    const size_t length = strlen(under);
    const int inside = strncmp(target, under, length) == 0 ||
                       (S_ISDIR(status.st_mode) && length > 1 && strlen(target) == length - 1 &&
                        strncmp(target, under, length - 1) == 0);
    if (!inside) return 0;
  }
  const size_t have = strlen(target);
  const size_t want = strlen(suffix);
  return want <= have && strcmp(target + have - want, suffix) == 0;
}

/* Reads the control file of `kind` into `word`: its length, or -1 while there is no such
 * file. */
static ssize_t ControlWord(const char* kind, char* word, size_t size) {
  const char* control = getenv("RELAY_DISK_FAULTS");
  if (control == NULL || *control == '\0') return -1;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", control, kind) >= (int)sizeof path) return -1;
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  /* Past this library's own read, which comes back here. */
  static ReadCall realRead;
  if (realRead == NULL) Resolve("read", &realRead);
  memset(word, 0, size);
  const ssize_t length = realRead(file, word, size - 1);
  close(file);
  return length < 0 ? 0 : length;
}

/* The errno a control file's first word names; EIO for any other. */
static int NamedErrno(const char* word) {
  static const struct {
    const char* name;
    int value;
  } known[] = {{"ENOSPC", ENOSPC}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}, {"EIO", EIO}};
  const size_t length = strcspn(word, " \n");
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
    if (strlen(known[i].name) == length && strncmp(word, known[i].name, length) == 0) {
      return known[i].value;
    }
  }
  return EIO;
}

/* Waits as many milliseconds as the "sync-delay" control file holds; errno is kept. */
static void SyncDelay(void) {
  const int saved = errno;
  char word[24];
  if (ControlWord("sync-delay", word, sizeof word) > 0) {
    const long ms = strtol(word, NULL, 10);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (ms > 0 && nanosleep(&left, &left) != 0) {
    }
  }
  errno = saved;
}

/* The errno to fail a call of `kind` on `fd` with, or 0 to let it through; errno is kept. The
 * control file holds the errno's name and, after a space, the end of the paths it is limited
 * to. */
static int Fault(const char* kind, int fd, int folders) {
  const int saved = errno;
  char word[512];
  int fault = 0;
  if (ControlWord(kind, word, sizeof word) >= 0) {
    const char* space = strchr(word, ' ');
    char suffix[sizeof word] = "";
    if (space != NULL) {
      snprintf(suffix, sizeof suffix, "%s", space + 1);
      suffix[strcspn(suffix, "\n")] = '\0';
    }
    if (InScope(fd, folders, suffix)) fault = NamedErrno(word);
  }
  errno = saved;
  return fault;
}

ssize_t write(int fd, const void* data, size_t size) {
  static WriteCall next;
  if (next == NULL) Resolve("write", &next);
  const int fault = Fault("write", fd, 0);
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  return next(fd, data, size);
}

static ssize_t Pwrite(const char* name, PwriteCall* next, int fd, const void* data, size_t size,
                      off_t offset) {
  if (*next == NULL) Resolve(name, next);
  const int fault = Fault("write", fd, 0);
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  return (*next)(fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static PwriteCall next;
  return Pwrite("pwrite", &next, fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static PwriteCall next;
  return Pwrite("pwrite64", &next, fd, data, size, offset);
}

ssize_t read(int fd, void* data, size_t size) {
  static ReadCall next;
  if (next == NULL) Resolve("read", &next);
  const int fault = Fault("read", fd, 0);
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  return next(fd, data, size);
}

static ssize_t Pread(const char* name, PreadCall* next, int fd, void* data, size_t size,
                     off_t offset) {
  if (*next == NULL) Resolve(name, next);
  const int fault = Fault("read", fd, 0);
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  return (*next)(fd, data, size, offset);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static PreadCall next;
  return Pread("pread", &next, fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  static PreadCall next;
  return Pread("pread64", &next, fd, data, size, offset);
}

static int Sync(const char* name, SyncCall* next, int fd) {
  if (*next == NULL) Resolve(name, next);
  if (InScope(fd, 1, "")) SyncDelay();
  const int fault = Fault("sync", fd, 1);
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  return (*next)(fd);
}

int fsync(int fd) {
  static SyncCall next;
  return Sync("fsync", &next, fd);
}

int fdatasync(int fd) {
  static SyncCall next;
  return Sync("fdatasync", &next, fd);
}
