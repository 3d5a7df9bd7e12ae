// TriLog: the trace of long operations, one shared instance per process
// (libTriLog.so). Callers never depend on it: every function returns quietly,
// whatever happens, and no reference to an argument is kept after a call.
//
// A block starts with TriLogAddHead and ends with TriLogFlush; the records in
// between are collected and written out together. A new head writes out what
// is still pending, and whatever is pending at process exit is written too,
// so an operation that never flushes loses nothing.
//
// Records are UTF-8 lines in <client folder>log/trilog-YYYYMMDD.log (created
// 0600 in a 0700 folder), or in the file named by TRILOG_FILE when it is set.
// One record per call and per line (control characters escaped):
//   2026-12-21 19:49:08.123 [4711] HEAD
//   2026-12-21 19:49:08.125 [4711] LINE <text>
//   2026-12-21 19:49:08.130 [4711] ERROR 0xE0170005 <function> (<source file>:<line>)
//   2026-12-21 19:49:08.131 [4711] FLUSH
// The bracket holds the thread id; the time is local.
#pragma once

#include "compat/callconv.h"
#include "util/tri_string.h"

SEAL_EXPORT void SEAL_CDECL TriLogAddHead();
SEAL_EXPORT void SEAL_CDECL TriLogAddLine(const CTriString& line);
// `code` is a result code; it is recorded as 0x%08X.
SEAL_EXPORT void SEAL_CDECL TriLogError(const CTriString& sourceFile, int line, const CTriString& function,
                                        int code);
SEAL_EXPORT void SEAL_CDECL TriLogFlush();
