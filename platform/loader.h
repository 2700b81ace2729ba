/* The small platform layer through which the library object opens a provider:
 * open a shared library by path, find a symbol, close it, and report the last
 * system error as one line on the process's standard output. One
 * implementation per platform: loader_posix.cpp, loader_win32.cpp. */
#ifndef PKCS11_LOWLEVEL_LOADER_H
#define PKCS11_LOWLEVEL_LOADER_H

typedef void *ProviderLibraryHandle;

/* Clears `handle`, then stores the opened library in it (null on failure,
 * after printing the failure line for "LoadLibrary()"). */
void OpenProviderLibrary(ProviderLibraryHandle &handle, const char *path);

/* The address of `name` in the library, or null after printing the failure
 * line for "GetProcAddress()". */
void *FindProviderSymbol(ProviderLibraryHandle handle, const char *name);

/* The address of `name` in the library itself (not in a library it
 * depends on), or null, printing nothing: for the symbols a provider may
 * lack. */
void *FindOwnProviderSymbol(ProviderLibraryHandle handle, const char *name);

/* Closes the library and clears `handle` whether or not the close worked;
 * 0 on success, -1 after printing the failure line for "FreeLibrary()". */
int CloseProviderLibrary(ProviderLibraryHandle &handle);

/* Writes "<operation> failed with error <number>: <text>\n" to file
 * descriptor 1 (not Python's sys.stdout) and flushes it. */
void ReportSystemError(const char *operation);

#endif
