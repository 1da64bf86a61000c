/*
 * host_api.h - binary layouts shared with the transport host.
 *
 * The host interface block, the job record, the date record, the module
 * information record and the resize notice are fixed layouts.  Both the
 * module (which reads them) and the host program (which builds them) use
 * this header; every offset is stated once here and checked.  Unaligned
 * fields are read and written with memcpy.
 *
 * No Windows header: the host program and the test host include it too.
 */
#ifndef CV_MODULE_HOST_API_H
#define CV_MODULE_HOST_API_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/* Every host service and every module export is cdecl. */
#if defined(_WIN32) && !defined(_WIN64)
#define CV_CDECL __cdecl
#else
#define CV_CDECL
#endif

/* ---- host interface block --------------------------------------------- */

enum {
    HOST_BLOCK_SERVICES = 233,
    HOST_BLOCK_SIZE = 2 + HOST_BLOCK_SERVICES * 4 /* 934 on the 32-bit build */
};
static_assert(HOST_BLOCK_SIZE == 934, "2 bytes, then 233 four-byte service slots");

/* Service numbers: the pointer of service k sits at byte offset 2 + 4k. */
enum host_service {
    HS_HOST_INFO = 2,
    HS_ADDRESS_BARE = 5,
    HS_ADDRESS_LIST_NEXT = 6,
    HS_ADDRESS_COMMENT = 7,
    HS_GET_DATE_TIME = 11,
    HS_INI_REPLACE_SECTION = 13,
    HS_QUEUE_FIRST_JOB = 15,
    HS_QUEUE_NEXT_JOB = 16,
    HS_QUEUE_END_WALK = 17,
    HS_JOB_IS_ELIGIBLE = 18,
    HS_JOB_COMPLETE = 19,
    HS_JOB_REWIND = 20,
    HS_JOB_CLOSE = 21,
    HS_JOB_OPEN = 22,
    HS_JOB_FAIL = 24,
    HS_JOB_GET_INFO = 25,
    HS_JOB_READ_LINE = 29,
    HS_JOB_NEXT_RECIPIENT = 30,
    HS_RECIPIENT_SET_STATUS = 31,
    HS_JOB_ADD_REPORT_TEXT = 33,
    HS_SHOW_HELP = 49,
    HS_FORMAT_DATE = 50,
    HS_DATE_TEXT = 52,
    HS_BASE64_ENCODE = 78,
    HS_BASE64_DECODE = 79,
    HS_STATS_CREATE_CATEGORY = 80,
    HS_STATS_ADD_COUNTER = 82,
    HS_STATS_INCREMENT = 85,
    HS_EXPAND_PATH = 150,
    HS_QUEUE_LOCK = 179,
    HS_QUEUE_UNLOCK = 180
    /* Nothing else: what our own host offers beyond these goes through the
       extras table (module/extras_api.h). */
};

inline constexpr size_t host_service_offset(int k)
{
    return 2 + 4 * static_cast<size_t>(k);
}
static_assert(host_service_offset(0) == 2);
static_assert(host_service_offset(HS_QUEUE_UNLOCK) == 722);
static_assert(host_service_offset(HOST_BLOCK_SERVICES - 1) + 4 == 934);

/* Outcomes handed to the extras' poll_done. */
enum {
    POLL_SKIPPED = 0, /* inactive or paused: the queue was left alone */
    POLL_WALKED = 1,  /* the queue was walked */
    POLL_REFUSED = -1 /* a setting is refused: nothing is relayed until it is mended */
};

/* Commands of _cpmi_command: only ETRN, run on the caller's thread; the
   result is 0 whatever became of the domains (the extras' etrn tells how
   many were not released).  Every other number does nothing. */
enum { CMD_ETRN = 1 };
/* Results of the extras' check and protect (module/extras_api.h). */
enum {
    CHECK_WORKS = 0,   /* a relay would work */
    CHECK_FAILS = 1,   /* a step failed: no mail would go */
    CHECK_SETTINGS = 2 /* the settings stop it before any connection */
};
enum {
    PROTECT_DONE = 0,  /* no secret of the section is left in the clear */
    PROTECT_FAILED = 1 /* the file was not rewritten, or still holds one */
};

/* host_info codes */
enum {
    HI_MAIL_DOMAIN = 3,  /* const char *: the mail host's domain */
    HI_CONSOLE_FONT = 4, /* font handle for the console list */
    HI_DIALOG_OWNER = 6, /* window that owns modal dialogs */
    HI_DIALOG_FONT = 7,  /* font handle for dialogs, may be 0 */
    HI_BASE_DIR = 8      /* const char *: base directory, may be NULL */
};

/* The one mode of job_next_recipient: the next recipient.  The cursor
   only moves forward; going back is an extra (module/extras_api.h). */
enum { RCPT_NEXT = 1 };

/* The one mode of queue_lock and queue_unlock: the queue held for a walk. */
enum { QUEUE_LOCK_WALK = 1 };
/* The one mode of job_rewind: the next read returns the first line again. */
enum { REWIND_FIRST_LINE = 2 };

/* A queue job is the host's handle. */
typedef void *host_job;

/* Recipient statuses for recipient_set_status. */
enum { RCPT_FAILED = 1, RCPT_TEMPFAIL = 2, RCPT_ACCEPTED = 3 };
/* Scopes for job_add_report_text. */
enum { REPORT_RECIPIENT = 1, REPORT_JOB = 2 };

/* Service signatures, as the host implements them (cdecl, 32-bit). */
typedef intptr_t(CV_CDECL *hs_host_info_fn)(int code);
typedef void(CV_CDECL *hs_address_bare_fn)(char *out, const char *address, int max);
typedef int(CV_CDECL *hs_address_list_next_fn)(char *out, const char *list, int position);
typedef void(CV_CDECL *hs_address_comment_fn)(char *out, const char *address, int max);
struct date_record;
typedef void(CV_CDECL *hs_get_date_time_fn)(date_record *d);
typedef int(CV_CDECL *hs_ini_replace_section_fn)(const char *section, const char *path);
typedef host_job(CV_CDECL *hs_queue_first_job_fn)(int selection, int order, uint32_t *walk);
typedef host_job(CV_CDECL *hs_queue_next_job_fn)(uint32_t *walk);
typedef void(CV_CDECL *hs_queue_end_walk_fn)(uint32_t *walk);
typedef int(CV_CDECL *hs_job_is_eligible_fn)(host_job job);
typedef void(CV_CDECL *hs_job_complete_fn)(host_job job);
typedef void(CV_CDECL *hs_job_rewind_fn)(host_job job, int mode);
typedef void(CV_CDECL *hs_job_close_fn)(host_job job);
typedef void(CV_CDECL *hs_job_open_fn)(host_job job);
typedef void(CV_CDECL *hs_job_fail_fn)(host_job job, int permanent);
typedef void(CV_CDECL *hs_job_get_info_fn)(host_job job, void *record);
typedef int(CV_CDECL *hs_job_read_line_fn)(host_job job, char *buffer, int size);
typedef int(CV_CDECL *hs_job_next_recipient_fn)(host_job job, int mode, void *record);
typedef void(CV_CDECL *hs_recipient_set_status_fn)(host_job job, int status, int reserved);
typedef void(CV_CDECL *hs_job_add_report_text_fn)(host_job job, int scope, const char *text);
typedef void(CV_CDECL *hs_show_help_fn)(int help_file, int topic, int flags);
typedef void(CV_CDECL *hs_format_date_fn)(int style, char *buffer, int flags);
typedef char *(CV_CDECL *hs_date_text_fn)(char *buffer);
typedef int(CV_CDECL *hs_base64_encode_fn)(char *out, const void *data, int length);
typedef int(CV_CDECL *hs_base64_decode_fn)(char *out, const char *text, int flags);
typedef void *(CV_CDECL *hs_stats_create_category_fn)(const char *title);
typedef void(CV_CDECL *hs_stats_add_counter_fn)(void *category, const char *label, int id, int kind,
                                                int width, int flags);
typedef void(CV_CDECL *hs_stats_increment_fn)(void *category, int id, int by);
typedef void(CV_CDECL *hs_expand_path_fn)(char *out, const char *path);
typedef void(CV_CDECL *hs_queue_lock_fn)(int mode);

/* Put service k into a block being built (host side and test host). */
inline void host_block_set(unsigned char *block, int k, const void *fn)
{
    std::memcpy(block + host_service_offset(k), &fn, 4);
}
/* Read service k from a block (unaligned). */
inline void *host_block_get(const unsigned char *block, int k)
{
    void *fn = nullptr;
    std::memcpy(&fn, block + host_service_offset(k), 4);
    return fn;
}

/* ---- job record (124 bytes) ------------------------------------------- */

enum {
    JOB_RECORD_SIZE = 124,
    JR_SENDER = 10,    /* char *: envelope sender */
    JR_RECIPIENT = 14, /* char *: current recipient */
    JR_SIZE = 18,      /* int32: message size, 0 or less when unknown */
    JR_ID = 102,       /* char[22]: job id text */
    JR_ID_SIZE = JOB_RECORD_SIZE - JR_ID
};
struct job_record {
    unsigned char bytes[JOB_RECORD_SIZE];
};
static_assert(sizeof(job_record) == 124);
static_assert(JR_ID_SIZE == 22);

inline const char *jr_sender(const job_record &r)
{
    const char *p = nullptr;
    std::memcpy(&p, r.bytes + JR_SENDER, 4);
    return p;
}
inline const char *jr_recipient(const job_record &r)
{
    const char *p = nullptr;
    std::memcpy(&p, r.bytes + JR_RECIPIENT, 4);
    return p;
}
inline int32_t jr_size(const job_record &r)
{
    int32_t v = 0;
    std::memcpy(&v, r.bytes + JR_SIZE, 4);
    return v;
}
/* The id field is always NUL-terminated by whoever fills it. */
inline const char *jr_id(const job_record &r)
{
    return reinterpret_cast<const char *>(r.bytes + JR_ID);
}

inline void jr_set_sender(job_record &r, const char *p)
{
    std::memcpy(r.bytes + JR_SENDER, &p, 4);
}
inline void jr_set_recipient(job_record &r, const char *p)
{
    std::memcpy(r.bytes + JR_RECIPIENT, &p, 4);
}
inline void jr_set_size(job_record &r, int32_t v)
{
    std::memcpy(r.bytes + JR_SIZE, &v, 4);
}
inline void jr_set_id(job_record &r, const char *id)
{
    size_t n = std::strlen(id);
    if (n > JR_ID_SIZE - 1)
        n = JR_ID_SIZE - 1;
    std::memcpy(r.bytes + JR_ID, id, n);
    r.bytes[JR_ID + n] = 0;
}

/* ---- date record (8 bytes) -------------------------------------------- */

struct date_record {
    uint8_t year;  /* used modulo 100 */
    uint8_t month; /* 1-12 */
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t pad[3];
};
static_assert(sizeof(date_record) == 8);
static_assert(offsetof(date_record, minute) == 4);

/* ---- module information record ---------------------------------------- */

enum {
    MI_SHORT_NAME = 0,
    MI_SHORT_NAME_SIZE = 12,
    MI_LONG_NAME = 148,
    MI_LONG_NAME_SIZE = 32,
    MODULE_INFO_MIN_SIZE = MI_LONG_NAME + MI_LONG_NAME_SIZE
};

/* ---- resize notice (message 2371) ------------------------------------- */

enum {
    RN_DELTA_WIDTH = 0,
    RN_DELTA_HEIGHT = 4,
    RN_NEW_WIDTH = 32,
    RN_KIND_A = 40, /* 1: ignore the notice */
    RN_KIND_B = 44, /* 2: ignore the notice */
    RESIZE_NOTICE_SIZE = 48,
    WM_HOST_RESIZE = 2371,
    CMD_COPY_CONSOLE = 133
};

inline int32_t rn_field(const void *notice, int offset)
{
    int32_t v = 0;
    std::memcpy(&v, static_cast<const unsigned char *>(notice) + offset, 4);
    return v;
}

#endif
