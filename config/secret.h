/*
 * secret.h - the SMTP password as stored in CORVANE.INI.
 *
 * A protected value is "DPAPI:" followed by the Base64 form (no line
 * breaks) of the Windows data-protection output for the password, bound to
 * the current user.  Plain values are still read as they are.  Neither
 * function logs or shows anything; buffers that held the plain text are
 * cleared before they are released.
 */
#ifndef CV_CONFIG_SECRET_H
#define CV_CONFIG_SECRET_H

#include <cstddef>

/* The prefix that marks a protected value. */
#define SECRET_PREFIX "DPAPI:"

/* Longest stored form the loader accepts (a 127-character password
   protected comes to roughly 400 characters). */
enum { SECRET_STORED_SIZE = 1024 };

/*
 * plain -> "DPAPI:" + Base64 in out (out_size bytes, NUL included).
 * 1 done, 0 when protection fails or the result does not fit (out empty).
 */
int protect_secret(const char *plain, char *out, size_t out_size);

/*
 * stored (protected or plain) -> the password in out (out_size bytes).
 * 1 done (a plain value longer than out_size - 1 is cut), 0 when a
 * protected value cannot be decoded or unprotected, or its password does
 * not fit (out empty).
 */
int unprotect_secret(const char *stored, char *out, size_t out_size);

/* Clear size bytes in a way the compiler keeps. */
void wipe_secret(void *p, size_t size);

#endif
