/*
 * protect.h - the protect command: the plain secrets of the module's
 * section of CORVANE.INI saved in their protected form.
 */
#ifndef CV_CONFIG_PROTECT_H
#define CV_CONFIG_PROTECT_H

/*
 * Rewrite the module's section (as the configuration dialog's OK does) so
 * that every secret key holds the protected form of the [GENERAL] SECRETS
 * scope.  Runs on the caller's thread with the settings loaded; one
 * console line per key it protected (its name, never its value).  A value
 * this account cannot read back leaves the file as it is.
 * PROTECT_DONE (also when nothing needed it) or PROTECT_FAILED.
 */
int protect_stored_secrets();

#endif
