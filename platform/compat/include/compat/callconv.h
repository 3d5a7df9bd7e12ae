// Calling-convention words of the exported APIs; empty on x86-64 Linux.
#pragma once

#define SEAL_STDCALL
#define SEAL_CDECL
#define WINAPI
#define CALLBACK

#if defined(__GNUC__)
#define SEAL_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define SEAL_EXPORT extern "C"
#endif
