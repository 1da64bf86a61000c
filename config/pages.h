/*
 * pages.h - the dialog CVPAGES that CONFIG's More opens: TLS (the host's
 * CAFILE and PIN, SMTP_RequireTLS), the OAuth sign-in (source, provider,
 * tenant, client id, the device sign-in through the host) and pacing and
 * failover (SMTP_PacePerMinute, SMTP_PaceRcptsPerDay, Host_ReturnAfter,
 * SMTP_Sender).
 *
 * Its OK keeps the values pending; CONFIG's OK takes them into the blocks
 * (pages_commit) before it rewrites the section, CONFIG's Cancel drops
 * them, so Cancel there changes nothing either.  CAFILE and PIN belong to
 * the host: the fields work only when it offers general_get/general_set
 * in the extras, and the sign-in only when it offers sign_in.
 * User-interface thread only.
 */
#ifndef CV_CONFIG_PAGES_H
#define CV_CONFIG_PAGES_H

#include <windows.h>

/* CVPAGES over owner: 1 after OK, 2 after Cancel, -1 not created. */
int run_pages_dialog(HWND owner);
/* The pending values into the blocks, CAFILE and PIN to the host (a
   refusal is a console line); nothing when CVPAGES' OK was not pressed.
   Wipes them after. */
void pages_commit();
/* Forget the pending values (CONFIG opened or cancelled). */
void pages_discard();

#endif
