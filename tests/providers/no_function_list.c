/* An ordinary shared library: it exports a function, but not
 * C_GetFunctionList, so it is not a PKCS#11 provider. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int no_function_list_answer(void)
{
    return 42;
}
