// WIB files: the file codecs over open descriptors, and the two file-to-file
// conversions behind the Java methods KW_BmptoWib and KW_WibtoBmp.
#pragma once

#include <cstddef>
#include <cstdint>

// Codes the WIB stream read from `bmpFd` into `wibFd`, from the current
// positions. 0; 0xE0170006 for an input beyond the decoder's bound (nothing
// could read the result back); 0xE0170025 when a read or write fails.
uint32_t WibEncodeFile(int bmpFd, int wibFd);

// Decodes the WIB stream read from `wibFd` into `bmpFd`. 0; 0xE0170032 for a
// malformed stream; 0xE017003B beyond the decoder's bound; 0xE0170025 when a
// read or write fails. On failure part of the output may have been written.
uint32_t WibDecodeFile(int wibFd, int bmpFd);

// Decodes the WIB stream read from `wibFd` into out[0 .. capacity).
// *written receives the decoded length (0 on failure). 0; 0xE0170005 for a
// null argument; 0xE0170032 for a malformed stream; 0xE017003B when the
// decoded file does not fit; 0xE0170025 when a read fails.
uint32_t WibDecodeToMemory(int wibFd, uint8_t* out, size_t capacity, size_t* written);

// File to file, by path (the bytes of the path as given, UTF-8 here). The
// input is only read; the output is created or replaced. On any failure the
// output file is left empty, so that no stale or partial picture is taken for
// a result. Codes: those of the codecs; 0xE0170005 for a null or empty path or
// when both paths name the same file (which is then left as it was);
// 0xE0170010 for a missing input; 0xE0170037 when the input cannot be opened;
// 0xE0170040 when the output cannot be opened.
uint32_t BmpFileToWibFile(const char* bmpPath, const char* wibPath);
uint32_t WibFileToBmpFile(const char* wibPath, const char* bmpPath);
