/*
 * alloc_tags.h - every allocation tag of the module, each with one owner.
 *
 * The unfreed-memory report counts the blocks left by tag, so a number
 * two owners share names the wrong one.  A new tag is added here, never
 * in a file of its own (tests/layers/alloc-tags.sh refuses that), and
 * the list below keeps the numbers apart at compile time.
 */
#ifndef CV_SUPPORT_ALLOC_TAGS_H
#define CV_SUPPORT_ALLOC_TAGS_H

#include <cstddef>
#include <cstdint>

enum alloc_tag : uint16_t {
    /* settings texts (config/settings.cpp) */
    TAG_SETTING_FAILFILE = 4000,
    TAG_SETTING_HELO = 4001,
    TAG_SETTING_HOST = 4002,
    TAG_SETTING_SCRATCH = 4003,
    TAG_SETTING_LOGFILE = 4004,
    TAG_SETTING_MYNAME = 4005,
    /* console lines and their nodes (ui/console.cpp) */
    TAG_CONSOLE_LINE_TEXT = 6800,
    TAG_CONSOLE_LINE_NODE = 6801,
    TAG_CONSOLE_PART_TEXT = 6802,
    TAG_CONSOLE_PART_NODE = 6803,
    /* the copy of the host interface block (module/host.cpp) */
    TAG_HOST_BLOCK = 6808,
    /* header repairs: addresses and corrected texts (relay/content.cpp) */
    TAG_HEADER_ADDRESS = 6820,
    TAG_HEADER_CORRECTED = 6821,
    /* one job's transaction record, the pipelined recipients' kinds and
       the BDAT chunk buffer (relay/job.cpp, relay/pipeline.cpp) */
    TAG_TRANSACTION = 6830,
    TAG_RCPT_KINDS = 6831,
    TAG_BDAT_CHUNK = 6832,
    /* an ETRN run and a smart host check (relay/etrn.cpp, relay/check.cpp) */
    TAG_ETRN_RUN = 6833,
    TAG_CHECK_RUN = 6834,
    /* the configuration dialog's texts (config/dialog.cpp) */
    TAG_DIALOG_TEXT = 13803,
    TAG_SECTION_TEXT = 13804,
    /* the line-list control's records (controls/listselect.cpp) */
    TAG_LIST_CONTROL = 13900,
    TAG_LIST_SOURCE = 13901
};

inline constexpr uint16_t k_alloc_tags[] = {
    TAG_SETTING_FAILFILE,  TAG_SETTING_HELO,      TAG_SETTING_HOST,      TAG_SETTING_SCRATCH,
    TAG_SETTING_LOGFILE,   TAG_SETTING_MYNAME,    TAG_CONSOLE_LINE_TEXT, TAG_CONSOLE_LINE_NODE,
    TAG_CONSOLE_PART_TEXT, TAG_CONSOLE_PART_NODE, TAG_HOST_BLOCK,        TAG_HEADER_ADDRESS,
    TAG_HEADER_CORRECTED,  TAG_TRANSACTION,       TAG_RCPT_KINDS,        TAG_BDAT_CHUNK,
    TAG_ETRN_RUN,          TAG_CHECK_RUN,         TAG_DIALOG_TEXT,       TAG_SECTION_TEXT,
    TAG_LIST_CONTROL,      TAG_LIST_SOURCE};

constexpr bool alloc_tags_distinct()
{
    size_t n = sizeof k_alloc_tags / sizeof k_alloc_tags[0];
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++)
            if (k_alloc_tags[i] == k_alloc_tags[j])
                return false;
    return true;
}
static_assert(alloc_tags_distinct(), "each allocation tag has one owner");

#endif
