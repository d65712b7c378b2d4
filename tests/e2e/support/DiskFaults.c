/* Preloaded into a server under test: makes its writes or its syncs fail with the errno a
 * control file names, while that file exists, so a test can fill the disk or break its syncs
 * and mend them again without root or a filesystem of its own.
 *
 * RELAY_DISK_FAULTS names the control folder: a file "write" there fails write, pwrite and
 * pwrite64, a file "sync" fails fsync and fdatasync, each with the errno its first word names
 * ("ENOSPC", else EIO), and a file "sync-delay" makes each fsync and fdatasync first wait the
 * milliseconds it holds, a disk whose syncs stall. Only regular files under the path RELAY_DISK_FAULTS_UNDER names are
 * touched; pipes, sockets and the console never are. Built without sanitizers: the server's own
 * interceptors, when it has them, call these through the next definition of each name. */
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
typedef int (*SyncCall)(int);

/* Sets the function pointer at `slot` to the next definition of `name`; copied, since ISO C
 * converts no object pointer to a function pointer. */
static void Resolve(const char* name, void* slot) {
  void* next = dlsym(RTLD_NEXT, name);
  /* Nothing can be written about it: writing comes back here. */
  if (next == NULL) abort();
  memcpy(slot, &next, sizeof next);
}

/* Whether `fd` is a regular file under RELAY_DISK_FAULTS_UNDER (anywhere when unset). */
static int InScope(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  const char* under = getenv("RELAY_DISK_FAULTS_UNDER");
  if (under == NULL || *under == '\0') return 1;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return strncmp(target, under, strlen(under)) == 0;
}

/* Reads the first word of the control file of `kind` into `word`: its length, or -1 while
 * there is no such file. */
static ssize_t ControlWord(const char* kind, char* word, size_t size) {
  const char* control = getenv("RELAY_DISK_FAULTS");
  if (control == NULL || *control == '\0') return -1;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", control, kind) >= (int)sizeof path) return -1;
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  memset(word, 0, size);
  const ssize_t length = read(file, word, size - 1);
  close(file);
  return length < 0 ? 0 : length;
}

/* The errno the control file of `kind` names, or 0 while there is none. */
static int ArmedFault(const char* kind) {
  char word[16];
  const ssize_t length = ControlWord(kind, word, sizeof word);
  if (length < 0) return 0;
  return length >= 6 && strncmp(word, "ENOSPC", 6) == 0 ? ENOSPC : EIO;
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

/* The errno to fail a call of `kind` on `fd` with, or 0 to let it through; errno is kept. */
static int Fault(const char* kind, int fd) {
  const int saved = errno;
  const int fault = InScope(fd) ? ArmedFault(kind) : 0;
  errno = saved;
  return fault;
}

ssize_t write(int fd, const void* data, size_t size) {
  static WriteCall next;
  if (next == NULL) Resolve("write", &next);
  const int fault = Fault("write", fd);
  if (fault != 0) {
    errno = fault;
    return -1;
  }
  return next(fd, data, size);
}

static ssize_t Pwrite(const char* name, PwriteCall* next, int fd, const void* data, size_t size,
                      off_t offset) {
  if (*next == NULL) Resolve(name, next);
  const int fault = Fault("write", fd);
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

static int Sync(const char* name, SyncCall* next, int fd) {
  if (*next == NULL) Resolve(name, next);
  if (InScope(fd)) SyncDelay();
  const int fault = Fault("sync", fd);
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
