/*
 * secret.h - secrets (passwords, tokens) as stored in CORVANE.INI.
 *
 * A protected value is a prefix followed by the Base64 form (no line
 * breaks) of the Windows data-protection output for the secret:
 *   "DPAPI:"    bound to the Windows user who wrote it;
 *   "DPAPI-M:"  bound to this machine, so any account on it can read it
 *               back (the service runs as LocalSystem, not as the
 *               administrator who saved the settings).
 * Plain values are still read as they are.  None of these functions logs
 * or shows anything; buffers that held the plain text are cleared before
 * they are released.
 */
#ifndef CV_CONFIG_SECRET_H
#define CV_CONFIG_SECRET_H

#include <cstddef>

/* The prefixes that mark a protected value. */
#define SECRET_PREFIX "DPAPI:"
#define SECRET_MACHINE_PREFIX "DPAPI-M:"

/* Longest stored form the loader accepts (a 127-character password
   protected comes to roughly 400 characters). */
enum { SECRET_STORED_SIZE = 1024 };

/* The form of a stored value; the first two are also the scopes a secret
   is written in ([GENERAL] SECRETS : user | machine). */
enum secret_form { SECRET_USER = 0, SECRET_MACHINE = 1, SECRET_PLAIN = 2 };

/*
 * plain -> the protected form of scope (SECRET_USER or SECRET_MACHINE) in
 * out (out_size bytes, NUL included).  1 done, 0 when protection fails,
 * the scope is not one of the two or the result does not fit (out empty).
 */
int protect_secret(const char *plain, secret_form scope, char *out, size_t out_size);

/*
 * stored (protected in either scope, or plain) -> the secret in out
 * (out_size bytes).  1 done (a plain value longer than out_size - 1 is
 * cut), 0 when a protected value cannot be decoded or unprotected, or its
 * secret does not fit (out empty).
 */
int unprotect_secret(const char *stored, char *out, size_t out_size);

/* The form of a stored value, told by its prefix only (NULL is plain). */
secret_form stored_secret_form(const char *stored);

/* "user" or "machine" (any case) -> *scope and 1; anything else 0. */
int parse_secret_scope(const char *text, secret_form *scope);

/* Clear size bytes in a way the compiler keeps. */
void wipe_secret(void *p, size_t size);

#endif
