/*
 * baseacl.h - who may open the base directory. It holds the queue (mail
 * of every user), CORVANE.LOG and secrets protected for the machine, so
 * an installed base is for the administrators and the service only.
 */
#pragma once

#include <cstddef>

/* Give dir (and what it holds and will hold) a protected access list of two
   entries: SYSTEM and the Administrators group, full control, inherited
   by files and folders. Nothing inherited from the parent stays (a
   ProgramData folder lets every user read). Returns false with a reason
   in why (why_size bytes) when the system refused. */
bool base_restrict_access(const char *dir, char *why, size_t why_size);

/* Whether dir's access list is the restricted one above: only SYSTEM and
   the Administrators group, and nothing inherited. */
bool base_access_restricted(const char *dir);
