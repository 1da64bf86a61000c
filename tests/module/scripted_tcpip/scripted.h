/*
 * scripted.h - control of the scripted tcpip.dll that stands in for the
 * host system's TCP library beside the test executables in bin/scripted.
 *
 * The library answers every call of tcpip.h from a few settable results
 * and records each call as one line ("tcp_startup(0,30)", "tcp_after(1)").
 * Tests reach the controls with GetProcAddress on the loaded tcpip.dll,
 * after corvanec.dll has pulled it in.  Calls may come from any thread.
 */
#ifndef CV_TESTS_SCRIPTED_TCPIP_H
#define CV_TESTS_SCRIPTED_TCPIP_H

extern "C" {
/* Results: "startup" (tcp_startup), "available" (tcp_is_available),
   "instances" (tcp_count_instances), "before" (tcp_before).  All 1 after
   a reset.  An unknown name is ignored. */
void tcp_script_set(const char *name, int value);
/* The calls since the last reset, one per line, into out (size bytes,
   NUL-terminated, cut when full); the full length is returned. */
int tcp_script_calls(char *out, int size);
void tcp_script_reset(void);
}

typedef void(__cdecl *tcp_script_set_fn)(const char *, int);
typedef int(__cdecl *tcp_script_calls_fn)(char *, int);
typedef void(__cdecl *tcp_script_reset_fn)(void);

#endif
