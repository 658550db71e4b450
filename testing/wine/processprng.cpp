// Test support for Wine only, never shipped: the real claude.exe and codex.exe import ProcessPrng
// from bcryptprimitives.dll, which Windows has and Wine 8.0 lacks, so neither starts there
// (status c0000135). Built as a DLL of that name and put beside each program in the Windows
// tests' own layouts, it answers from the system's random source.

#include <windows.h>

#include <ntsecapi.h>

extern "C" BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!RtlGenRandom(data, chunk)) {
      return FALSE;
    }
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
