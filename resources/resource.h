/*
 * resource.h - the ids the resource script and the code share: string-table
 * entries, dialog template names, control ids and the statistics counters
 * (whose ids are also their labels' string entries).  Plain #defines, so
 * both windres and the compiler read this one file; no Windows header.
 */
#ifndef CV_RESOURCES_RESOURCE_H
#define CV_RESOURCES_RESOURCE_H

/* ---- string table ------------------------------------------------------ */

#define IDS_PANE_TITLE 1 /* the host window's title while the pane shows */
#define IDS_ACTIVE 2     /* status line while a due poll runs */
#define IDS_SHORT_NAME 3 /* module information record, offset 0 */
#define IDS_TALKING 5    /* status-line formats, with the smart host's name */
#define IDS_CONNECTING 6
#define IDS_CLOSING 7
#define IDS_LONG_NAME 100 /* module information record, offset 148 */

/* Lines of the rewritten module section, one format per setting. */
#define IDS_INI_HOST 200
#define IDS_INI_FAILFILE 201
#define IDS_INI_HELO 202
#define IDS_INI_POLL 203
#define IDS_INI_SCRATCH 204
#define IDS_INI_RETURNLINES 205
#define IDS_INI_TIMEOUT 207
#define IDS_INI_ESMTP 211
#define IDS_INI_SERVER_PORT 212
#define IDS_INI_SESSION_LOGGING 213
#define IDS_INI_SESSION_LOGMODE 214
#define IDS_INI_SMTP_USERNAME 215
#define IDS_INI_SMTP_PASSWORD 216
#define IDS_INI_POP3_AUTH 217
#define IDS_INI_POP3_HOST 218
#define IDS_INI_POP3_PORT 219
#define IDS_INI_LOGFILE 220
#define IDS_INI_LOG_VERBOSE 221
#define IDS_INI_SMTP_CONNFLAGS 222
#define IDS_INI_POP3_CONNFLAGS 223
#define IDS_INI_FORCED_SENDER 224

/* The connection-type list entries, in list order (position = id - first). */
#define IDS_CONN_PLAIN 300
#define IDS_CONN_STARTTLS 301
#define IDS_CONN_TLS_DIRECT 302

/* Statistics counters: the id registered with the host and its label. */
#define CTR_JOBS 2500
#define CTR_JOB_ERRORS 2501
#define CTR_RCPT_4XX 2502
#define CTR_TCP_ERRORS 2503
#define CTR_CONNECT_FAILURES 2504
#define CTR_RCPT_5XX 2505
#define CTR_RCPTS 2506
#define CTR_MAIL_4XX 2507
#define CTR_MAIL_5XX 2508
#define CTR_STARTTLS_FAILURES 2509

/* ---- dialog templates ---------------------------------------------------- */

/* Names, not numbers: the script takes the bare word, the code the text
   DIALOG_NAME(DLG_CONFIG) = "CONFIG". */
#define DLG_CONFIG CONFIG /* configuration dialog */
#define DLG_STATUS CV1    /* status pane */
#define DLG_PAGES CVPAGES /* TLS, OAuth, pacing and failover, from CONFIG's More */
#define DIALOG_NAME(name) DIALOG_NAME_TEXT(name)
#define DIALOG_NAME_TEXT(name) #name

/* ---- window classes ------------------------------------------------------ */

/* The library registers them; CV1 is a dialog of class STATUS_CLASS, so the
   template names it too, as a wide text: WIDE_TEXT(STATUS_CLASS). */
#define STATUS_CLASS "mdlg_cvc" /* the status pane */
#define LIST_CLASS "LDUwin"     /* the line-list control */
#define FRAME_CLASS "Frame3DH"  /* the sunken frame */
#define WIDE_TEXT(text) WIDE_TEXT_OF(text)
#define WIDE_TEXT_OF(text) L##text

/* ---- controls of CONFIG -------------------------------------------------- */

#define IDC_HELP_BUTTON 25 /* not IDC_HELP: that is a system cursor */
#define IDC_HOST 101
#define IDC_HELO 102
#define IDC_FAILFILE 103
#define IDC_TIMEOUT 104
#define IDC_POLL 105
#define IDC_ESMTP 106
#define IDC_SERVER_PORT 107
#define IDC_SESSION_DIR 108
#define IDC_SESSION_ON 109
#define IDC_USERNAME 110
#define IDC_PASSWORD 111
#define IDC_POP3_AUTH 112
#define IDC_POP3_HOST_LABEL 113
#define IDC_POP3_HOST 114
#define IDC_POP3_PORT_LABEL 115
#define IDC_POP3_PORT 116
#define IDC_LOGFILE 117
#define IDC_VERBOSE 118
#define IDC_POP3_TYPE 119
#define IDC_SMTP_TYPE 120
#define IDC_NO_CRAM 121
#define IDC_FORCED_SENDER 122
#define IDC_MORE 123 /* opens CVPAGES; after the others in the template */

/* ---- controls of CVPAGES ------------------------------------------------- */

#define IDC_TLS_CAFILE 401
#define IDC_TLS_PIN 402 /* not IDC_PIN: a system cursor */
#define IDC_REQUIRE_TLS 403
#define IDC_TLS_NOTE 404 /* why CAFILE and PIN cannot be changed here */
#define IDC_OAUTH_SOURCE 410
#define IDC_OAUTH_PROVIDER 411
#define IDC_OAUTH_TENANT 412
#define IDC_OAUTH_CLIENT 413
#define IDC_SIGN_IN 414
#define IDC_SIGN_IN_STATUS 415
#define IDC_PACE_MINUTE 420
#define IDC_PACE_DAY 421
#define IDC_RETURN_AFTER 422
#define IDC_SENDER 423

/* ---- controls of CV1 ----------------------------------------------------- */

#define IDC_CONSOLE_PLACEHOLDER 87 /* marks where the console list goes */
#define IDC_CONSOLE 100            /* the line-list control put there */
#define IDC_STATUS_LINE 103
#define IDC_POLL_NOW 201
#define IDC_PAUSE 202
#define IDC_STATUS_GROUP 500

#endif
