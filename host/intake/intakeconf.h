/*
 * intakeconf.h - the mail intake's settings, from the "[INTAKE]" section
 * of CORVANE.INI.  Pure, no Windows header.  The SMTP door's keys are
 * below; the pickup door's keys begin with PICKUP_ and have a record of
 * their own.
 *
 *   LISTEN      addresses and ports, "127.0.0.1:25, [::1]:25"; none: the
 *               SMTP door stays shut
 *   RULE        (several lines) "RANGE... ACTION [OPTION...]": client
 *               addresses (single or CIDR, IPv4 and IPv6) and what they
 *               may do; the first rule that names the client decides.
 *               ACTION: relay (send without logging in), login (must log
 *               in), deny (refused at connect).  OPTIONS: senders=D,D
 *               (sender addresses only in these domains), plainauth (AUTH
 *               allowed before STARTTLS).  A client no rule names must log
 *               in, after STARTTLS.  Without RULE: "127.0.0.0/8 ::1 relay".
 *   ACCOUNT     (several lines) "NAME HASH", HASH as `intake account`
 *               writes it: PBKDF2-SHA256:ITERATIONS:SALT:KEY (Base64)
 *   TLS_CERT    PFX file or PEM file (certificate and unencrypted RSA key;
 *               relative to the base), or "store:THUMBPRINT"
 *               (the machine's MY store, then the user's)
 *   TLS_CERT_PASSWORD  the PFX file's password (plain or protected)
 *   TLS_MIN     1.2 (default) or 1.3
 *   MAX_SIZE    largest message in bytes (k/M suffix), default 25M, at
 *               most the queue's 256M
 *   MAX_RCPT    recipients per message, default 100
 *   MAX_CONN, MAX_CONN_PER_CLIENT  sessions at once, 50 and 10
 *   IDLE_TIMEOUT  seconds for a whole command line to arrive, 300
 *   DATA_TIMEOUT  seconds each wait for message data may take, 180
 *   MAX_BAD_COMMANDS  refused commands before 421 and close, 10
 */
#ifndef CV_HOST_INTAKE_INTAKECONF_H
#define CV_HOST_INTAKE_INTAKECONF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/intake/netaddr.h"

#define INTAKE_SECTION "INTAKE"

struct intake_listen_point {
    char addr[48]; /* "127.0.0.1", "::1" */
    int port;
};

enum rule_action { RULE_RELAY = 0, RULE_LOGIN = 1, RULE_DENY = 2 };

struct intake_rule {
    std::vector<net_range> ranges;
    rule_action action = RULE_LOGIN;
    bool plain_auth = false;                 /* AUTH before STARTTLS */
    std::vector<std::string> sender_domains; /* empty: any */
    std::string text;                        /* as written, for check */
};

struct intake_account {
    std::string name;
    std::string hash; /* PBKDF2-SHA256:ITERATIONS:SALT:KEY */
};

struct smtp_door_config {
    std::vector<intake_listen_point> listen;
    std::vector<intake_rule> rules;
    std::vector<intake_account> accounts;
    std::string tls_cert;          /* as written: a file or store:THUMBPRINT */
    std::string tls_cert_password; /* as stored (maybe protected) */
    int tls_min = 12;              /* 12 TLS 1.2, 13 TLS 1.3 */
    int64_t max_size = 25LL << 20;
    int max_rcpt = 100;
    int max_conn = 50, max_conn_per_client = 10;
    int idle_timeout = 300, data_timeout = 180;
    int max_bad = 10;
};

/* Read the SMTP door's keys of [INTAKE] (a missing section: the door is
   shut, the rest defaults).  false with the key and why in why. */
bool smtp_door_load(const std::string &ini, smtp_door_config &c, char *why, size_t why_size);

/* The rule that decides for a client (NULL: none names it; the client
   must log in after STARTTLS). */
const intake_rule *rule_for(const smtp_door_config &c, const net_addr &client);

/* Sender domain allowed by rule (NULL rule: any); address is a bare
   mailbox, "" for the null sender (always allowed). */
bool rule_allows_sender(const intake_rule *rule, const char *address);

/* A password hash's parts: false when text is not one. */
struct pw_hash {
    unsigned iterations = 0;
    unsigned char salt[64];
    size_t salt_len = 0;
    unsigned char key[64];
    size_t key_len = 0;
};
bool pw_hash_parse(const char *text, pw_hash &out);
/* The text form (out at least 256 bytes). */
void pw_hash_format(const pw_hash &h, char *out, size_t size);

#endif
