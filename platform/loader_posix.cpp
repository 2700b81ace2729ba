/* POSIX loader: dlopen, dlsym, dlclose.
 *
 * The dynamic loader reports failures as text only (dlerror) and sets no
 * error number of its own. The failure line prints errno as it stands right
 * after the failed call: the number the C library last recorded while trying
 * (often ENOENT for a missing file, 0 when the loader recorded none). */
#if !defined(_WIN32)

#include "loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

/* The text of the failed dl* call, kept apart because dlerror() forgets it
 * once read. */
thread_local char g_lastError[1024];
thread_local int g_lastErrno;

void RememberError() {
    g_lastErrno = errno;
    const char *text = dlerror();
    snprintf(g_lastError, sizeof g_lastError, "%s", text ? text : "unknown error");
}

}  // namespace

void OpenProviderLibrary(ProviderLibraryHandle &handle, const char *path) {
    handle = nullptr;
    if (!path) {
        g_lastErrno = EINVAL;
        snprintf(g_lastError, sizeof g_lastError, "no library path given");
        ReportSystemError("LoadLibrary()");
        return;
    }
    errno = 0;
    dlerror();
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        RememberError();
        ReportSystemError("LoadLibrary()");
    }
}

void *FindProviderSymbol(ProviderLibraryHandle handle, const char *name) {
    errno = 0;
    dlerror();
    void *symbol = dlsym(handle, name);
    if (!symbol) {
        RememberError();
        ReportSystemError("GetProcAddress()");
    }
    return symbol;
}

void *FindOwnProviderSymbol(ProviderLibraryHandle handle, const char *name) {
    const int saved = errno;
    dlerror();
    void *symbol = dlsym(handle, name);
    /* dlsym also finds the symbol in the libraries this one depends on (a
     * provider that wraps another): only the library's own counts. */
    void *own = symbol ? dlsym(handle, "C_GetFunctionList") : nullptr;
    Dl_info found, mine;
    if (symbol && (!own || !dladdr(symbol, &found) || !dladdr(own, &mine) || found.dli_fbase != mine.dli_fbase))
        symbol = nullptr;
    dlerror();
    errno = saved;
    return symbol;
}

int CloseProviderLibrary(ProviderLibraryHandle &handle) {
    errno = 0;
    dlerror();
    int failed = dlclose(handle);
    handle = nullptr;
    if (failed) {
        RememberError();
        ReportSystemError("FreeLibrary()");
        return -1;
    }
    return 0;
}

void ReportSystemError(const char *operation) {
    char line[1200];
    int n = snprintf(line, sizeof line, "%s failed with error %d: %s\n", operation, g_lastErrno,
                     g_lastError[0] ? g_lastError : "unknown error");
    if (n < 0) return;
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    /* Straight to the descriptor: Python's buffered sys.stdout is not involved,
     * and C stdio buffers are flushed first so lines keep their order. */
    fflush(stdout);
    for (size_t done = 0; done < len;) {
        ssize_t w = write(1, line + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
}

#endif
