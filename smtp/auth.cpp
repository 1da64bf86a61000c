/*
 * auth.cpp - session set-up of the first job (placeholder: no STARTTLS, no
 * AUTH yet; the set-up goes straight to MAIL FROM).
 */
#include "relay/transaction.h"

int session_setup(transaction *)
{
    return TX_MAIL;
}
int state_auth_cram_md5(transaction *)
{
    return TX_MAIL;
}
int state_auth_login(transaction *)
{
    return TX_MAIL;
}
int state_auth_plain(transaction *)
{
    return TX_MAIL;
}

/* No POP3 login yet: a walk with POP3_AUTH on counts a connection failure. */
int pop3_before_smtp(const char *, const char *, const char *, int, unsigned)
{
    return 0;
}
