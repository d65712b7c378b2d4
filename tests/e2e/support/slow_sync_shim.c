/* Loaded into the server with LD_PRELOAD: each fsync and fdatasync first
   waits as many milliseconds as the file named by RELAY_SLOW_SYNC_FILE says
   (none while the file is missing or empty), so a test makes the disk's syncs
   slow on demand without a slow disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long DelayMs(void) {
  const char* path = getenv("RELAY_SLOW_SYNC_FILE");
  if (path == NULL) return 0;
  FILE* file = fopen(path, "re");
  if (file == NULL) return 0;
  long ms = 0;
  if (fscanf(file, "%ld", &ms) != 1) ms = 0;
  fclose(file);
  return ms > 0 ? ms : 0;
}

static void Wait(void) {
  const long ms = DelayMs();
  if (ms == 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  Wait();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  Wait();
  return real(fd);
}
