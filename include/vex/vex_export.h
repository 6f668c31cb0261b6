/* Export and calling-convention macros shared by every public header. */
#ifndef VEX_VEX_EXPORT_H_
#define VEX_VEX_EXPORT_H_

#if defined(_WIN32)
#define VEX_CALL __cdecl
#if defined(VEX_BUILDING_LIBRARY)
#define VEX_API __declspec(dllexport)
#else
#define VEX_API __declspec(dllimport)
#endif
#else
#define VEX_CALL
#define VEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VEX_EXTERN_C_BEGIN extern "C" {
#define VEX_EXTERN_C_END }
#else
#define VEX_EXTERN_C_BEGIN
#define VEX_EXTERN_C_END
#endif

#endif /* VEX_VEX_EXPORT_H_ */
