/* Windows loader: LoadLibraryA, GetProcAddress, FreeLibrary; errors from
 * GetLastError with their text from FormatMessageA. */
#if defined(_WIN32)

#include "loader.h"

#include <stdio.h>
#include <windows.h>

// The wrappers here turn a failed Win32 call into a null or -1 result; where a failure is printed,
// ReportSystemError fetches the thread's last-error code itself, so no other system call may come
// in between.
void OpenProviderLibrary(ProviderLibraryHandle &handle, const char *path) {
    handle = nullptr;
    handle = (ProviderLibraryHandle)LoadLibraryA(path);
    if (!handle) ReportSystemError("LoadLibrary()");
}

void *FindProviderSymbol(ProviderLibraryHandle handle, const char *name) {
    void *symbol = (void *)GetProcAddress((HMODULE)handle, name);
    if (!symbol) ReportSystemError("GetProcAddress()");
    return symbol;
}

void *FindOwnProviderSymbol(ProviderLibraryHandle handle, const char *name) {
    /* GetProcAddress looks in the module alone. */
    const DWORD saved = GetLastError();
    void *symbol = (void *)GetProcAddress((HMODULE)handle, name);
    // Puts back the caller's error code, so probing for an optional symbol leaves no trace.
    SetLastError(saved);
    return symbol;
}

int CloseProviderLibrary(ProviderLibraryHandle &handle) {
    BOOL closed = FreeLibrary((HMODULE)handle);
    handle = nullptr;
    if (!closed) {
        ReportSystemError("FreeLibrary()");
        return -1;
    }
    return 0;
}

void ReportSystemError(const char *operation) {
    // Read first, because the calls below may overwrite it.
    DWORD error = GetLastError();
    LPSTR text = nullptr;
    // The system allocates the text, hence the pointer's address and the LocalFree below; on
    // failure text stays null.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, nullptr);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char line[1200];
    int n = _snprintf_s(line, sizeof line, _TRUNCATE, "%s failed with error %d: %s\n", operation, (int)error,
                        text ? text : "unknown error");
    // _TRUNCATE returns -1 for a cut line, which is still terminated: 1199 characters here.
    if (n < 0) n = (int)strlen(line);
    fflush(stdout);
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE) WriteFile(out, line, (DWORD)n, &written, nullptr);
    if (text) LocalFree(text);
}

#endif
