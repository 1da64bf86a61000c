/*
 * pwhash.h - the intake's account passwords: salted PBKDF2-SHA256 through
 * Windows CNG (bcrypt), stored only as the text intakeconf.h reads.
 */
#ifndef CV_HOST_INTAKE_PWHASH_H
#define CV_HOST_INTAKE_PWHASH_H

#include <cstddef>

#include "host/intake/intakeconf.h"

enum { PW_ITERATIONS = 200000, PW_SALT = 16, PW_KEY = 32 };

/* A new hash of password with a fresh random salt, as text (out at least
   256 bytes); false when CNG fails. */
bool pw_make(const char *password, char *out, size_t size);
/* true when password matches the stored hash text (the comparison takes
   the same time wherever the keys differ). */
bool pw_check(const char *password, const char *stored);

#endif
