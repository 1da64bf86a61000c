/*
 * smtpdoor.h - the SMTP door: listeners on the configured addresses, one
 * thread per session (smtpd.h speaks the protocol), the limits on
 * sessions at once, STARTTLS through tcpip.dll's server side, the
 * accounts' password check and the way into the queue.
 *
 * Threads: one accepting thread per listening point and one per session;
 * none of them touches a window or waits for the user-interface thread.
 * A session waits for the queue lock only while its message is written.
 */
#ifndef CV_HOST_INTAKE_SMTPDOOR_H
#define CV_HOST_INTAKE_SMTPDOOR_H

#include <cstddef>
#include <string>

#include "host/services/hostconf.h"
#include "host/intake/intakeconf.h"

/* Open the listeners of c (none: nothing to do, true).  tcp: the loaded
   tcpip.dll.  false with why (a port in use, no tcpip.dll functions): no
   listener stays open. */
bool smtp_door_open(const host_config *host, const smtp_door_config &c, void *tcp, char *why,
                    size_t why_size);
/* Close the listeners, end the sessions (those writing a message finish
   it first), wait for their threads. */
void smtp_door_close();

/* What the door would do, one line each ("SMTP door: ..."), for check. */
std::string smtp_door_describe(const host_config *host, const smtp_door_config &c, void *tcp);

#endif
