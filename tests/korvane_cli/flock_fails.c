/* Loaded with LD_PRELOAD by the tests: flock fails with ENOLCK, as on a file
 * system without locks (NFS without a lock manager), for every file whose
 * path ends with $KV_FLOCK_FAILS (every file when it is empty). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int flock(int fd, int operation) {
    const char* ending = getenv("KV_FLOCK_FAILS");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    size_t len = strlen(path), endLen = ending ? strlen(ending) : 0;
    if (len >= endLen && strcmp(path + len - endLen, ending ? ending : "") == 0) {
        errno = ENOLCK;
        return -1;
    }
    int (*real)(int, int);
    *(void**)&real = dlsym(RTLD_NEXT, "flock");   /* the POSIX way to a function from dlsym */
    return real(fd, operation);
}
