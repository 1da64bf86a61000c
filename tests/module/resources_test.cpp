/*
 * resources_test.cpp - the string table, the two dialog templates and the
 * version as they are in the built corvanec.dll, read back through the
 * resource functions and compared with the texts and layouts the module's
 * users depend on.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "version.h"

namespace
{
HMODULE data_file()
{
    static HMODULE dll = LoadLibraryExA("corvanec.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    return dll;
}

TEST(Resources, StringTable)
{
    static const struct {
        int id;
        const char *text;
    } strings[] = {
        {1, "Corvane SMTP Client (relay version)"},
        {2, "*Active*"},
        {3, "CorvaneC"},
        {5, "Talking to %.60s"},
        {6, "Connecting to %.60s"},
        {7, "Closing connection..."},
        {100, "CorvaneC SMTP Client"},
        {200, "Host : %s\n"},
        {201, "Failfile : %s\n"},
        {202, "HELO : %s\n"},
        {203, "Poll : %ld\n"},
        {204, "Scratch : %s\n"},
        {205, "ReturnLines : %d\n"},
        {207, "Timeout : %u\n"},
        {211, "ESMTP : %d\n"},
        {212, "Server_Port : %d\n"},
        {213, "Session_logging : %s\n"},
        {214, "Session_logmode : %d\n"},
        {215, "SMTP_Username: %s\n"},
        {216, "SMTP_Password: %s\n"},
        {217, "POP3_Auth : %d\n"},
        {218, "POP3_Host : %s\n"},
        {219, "POP3_Port : %d\n"},
        {220, "Logfile : %s\n"},
        {221, "Log_Verbose : %d\n"},
        {222, "SMTP_ConnFlags : %d\n"},
        {223, "POP3_ConnFlags : %d\n"},
        {224, "Forced_Sender: %s\n"},
        {300, "Normal (no SSL encryption)"},
        {301, "SSL encryption via STARTTLS command"},
        {302, "SSL encryption using direct connection"},
        {2500, "Total remote jobs processed"},
        {2501, "Total jobs with errors"},
        {2502, "400-series errors to RCPT"},
        {2503, "TCP/IP errors during processing"},
        {2504, "TCP/IP connection failures"},
        {2505, "500-series errors to RCPT"},
        {2506, "Total RCPTs sent"},
        {2507, "400-series errors to MAIL"},
        {2508, "500-series errors to MAIL"},
        {2509, "STARTTLS failures"},
    };
    ASSERT_TRUE(data_file());
    for (auto &s : strings) {
        char buf[512];
        int n = LoadStringA(data_file(), s.id, buf, sizeof buf);
        EXPECT_EQ(n, static_cast<int>(std::strlen(s.text))) << "string " << s.id;
        EXPECT_STREQ(buf, s.text) << "string " << s.id;
    }
    /* The gaps stay empty: the section writer never loads them. */
    for (int id : {0, 4, 8, 99, 101, 206, 208, 209, 210, 225, 303, 2510}) {
        char buf[64];
        EXPECT_EQ(LoadStringA(data_file(), id, buf, sizeof buf), 0) << "string " << id;
    }
}

TEST(Resources, VersionIsTheBuildVersion)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA("corvanec.dll", &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA("corvanec.dll", 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, (CV_VERSION_MAJOR << 16u) | CV_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileVersionLS, CV_VERSION_PATCH << 16u);
    EXPECT_EQ(fixed->dwProductVersionMS, (CV_VERSION_MAJOR << 16u) | CV_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

/* ---- dialog templates: the classic DLGTEMPLATE layout ---- */

struct item {
    uint32_t style, exstyle;
    int x, y, cx, cy;
    unsigned id;
    std::string cls, text;
};
struct dialog {
    uint32_t style = 0, exstyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string menu, cls, title, face;
    unsigned points = 0;
    std::vector<item> items;
};

struct reader {
    const unsigned char *p, *end;
    bool ok = true;
    unsigned word()
    {
        if (end - p < 2) {
            ok = false;
            return 0;
        }
        unsigned v = p[0] | (p[1] << 8);
        p += 2;
        return v;
    }
    uint32_t dword()
    {
        uint32_t lo = word();
        return lo | (static_cast<uint32_t>(word()) << 16);
    }
    int coord() { return static_cast<int16_t>(word()); }
    std::string text() /* UTF-16 up to NUL; the templates hold ASCII only */
    {
        std::string s;
        while (ok) {
            unsigned c = word();
            if (!c)
                break;
            s += c < 0x80 ? static_cast<char>(c) : '?';
        }
        return s;
    }
    /* A name or an ordinal; predefined control classes come as atoms. */
    std::string name_or_ordinal()
    {
        if (end - p >= 2 && p[0] == 0xFF && p[1] == 0xFF) {
            word();
            unsigned atom = word();
            static const char *const atoms[] = {"BUTTON",  "EDIT",      "STATIC",
                                                "LISTBOX", "SCROLLBAR", "COMBOBOX"};
            if (atom >= 0x80 && atom <= 0x85)
                return atoms[atom - 0x80];
            return "#" + std::to_string(atom);
        }
        return text();
    }
    void align(const unsigned char *base)
    {
        while ((p - base) % 4 && p < end)
            p++;
    }
};

std::string upper(std::string s)
{
    for (auto &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool load_dialog(const char *name, dialog &d)
{
    HRSRC r = FindResourceA(data_file(), name, reinterpret_cast<LPCSTR>(RT_DIALOG));
    if (!r)
        return false;
    HGLOBAL g = LoadResource(data_file(), r);
    const unsigned char *base = static_cast<const unsigned char *>(LockResource(g));
    if (!base)
        return false;
    reader in{base, base + SizeofResource(data_file(), r)};
    d.style = in.dword();
    d.exstyle = in.dword();
    if ((d.style & 0xFFFF) == 1 && (d.style >> 16) == 0xFFFF)
        return false; /* the extended layout is not what the module ships */
    unsigned count = in.word();
    d.x = in.coord();
    d.y = in.coord();
    d.cx = in.coord();
    d.cy = in.coord();
    d.menu = in.name_or_ordinal();
    d.cls = in.name_or_ordinal();
    d.title = in.text();
    if (d.style & DS_SETFONT) {
        d.points = in.word();
        d.face = in.text();
    }
    for (unsigned i = 0; i < count && in.ok; i++) {
        in.align(base);
        item it;
        it.style = in.dword();
        it.exstyle = in.dword();
        it.x = in.coord();
        it.y = in.coord();
        it.cx = in.coord();
        it.cy = in.coord();
        it.id = in.word();
        it.cls = upper(in.name_or_ordinal());
        it.text = in.name_or_ordinal();
        unsigned extra = in.word();
        in.p += extra;
        d.items.push_back(it);
    }
    return in.ok && d.items.size() == count;
}

struct expected_item {
    unsigned id;
    const char *cls;
    const char *text;
    uint32_t style;
    int x, y, cx, cy;
};

void compare_items(const dialog &d, const expected_item *want, size_t n)
{
    ASSERT_EQ(d.items.size(), n);
    for (size_t i = 0; i < n; i++) {
        const item &got = d.items[i];
        const expected_item &w = want[i];
        SCOPED_TRACE("item " + std::to_string(i) + " \"" + w.text + "\"");
        EXPECT_EQ(got.id, w.id);
        EXPECT_EQ(got.cls, w.cls);
        EXPECT_EQ(got.text, w.text);
        EXPECT_EQ(got.style, w.style) << std::hex << got.style << " != " << w.style;
        EXPECT_EQ(got.exstyle, 0u);
        EXPECT_EQ(got.x, w.x);
        EXPECT_EQ(got.y, w.y);
        EXPECT_EQ(got.cx, w.cx);
        EXPECT_EQ(got.cy, w.cy);
    }
}

constexpr unsigned NONE = 0xFFFF; /* labels nobody addresses */
constexpr uint32_t CHILD = WS_CHILD | WS_VISIBLE;
constexpr uint32_t LABEL = CHILD | SS_RIGHT;
constexpr uint32_t LABEL_LEFT = CHILD | SS_LEFT;
constexpr uint32_t GROUP = CHILD | BS_GROUPBOX;
constexpr uint32_t EDIT = CHILD | WS_BORDER | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
constexpr uint32_t CHECK = CHILD | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr uint32_t LIST = CHILD | WS_TABSTOP | CBS_DROPDOWNLIST;
constexpr uint32_t PUSH = CHILD | WS_TABSTOP | BS_PUSHBUTTON;

TEST(Resources, ConfigurationDialogTemplate)
{
    static const expected_item want[] = {
        {NONE, "BUTTON", " SMTP \"Smart\" Host details ", GROUP, 8, 7, 289, 78},
        {NONE, "STATIC", "Smart &host name:", LABEL, 21, 21, 71, 8},
        {101, "EDIT", "", EDIT, 95, 19, 190, 12},
        {NONE, "STATIC", "Connection port/type:", LABEL, 13, 36, 79, 8},
        {107, "EDIT", "25", EDIT, 95, 34, 31, 12},
        {120, "COMBOBOX", "", LIST, 129, 34, 156, 42},
        {NONE, "STATIC", "&Announce myself as:", LABEL, 22, 52, 70, 8},
        {102, "EDIT", "", EDIT, 95, 49, 189, 12},
        {NONE, "STATIC", "Forced SMTP sender:", LABEL, 13, 66, 79, 8},
        {122, "EDIT", "", EDIT, 95, 64, 189, 12},
        {NONE, "BUTTON", " Credentials for SMTP Authentication, if required ", GROUP, 8, 92, 289,
         92},
        {NONE, "STATIC", "Login &username:", LABEL, 17, 106, 75, 8},
        {110, "EDIT", "", EDIT, 95, 104, 67, 12},
        {NONE, "STATIC", "Pass&word:", LABEL, 173, 106, 37, 8},
        {111, "EDIT", "", EDIT | ES_PASSWORD, 216, 104, 67, 12},
        {121, "BUTTON", "Do not use CRAM-MD5 authentication even if the smart host advertises it",
         CHECK, 22, 120, 253, 12},
        {112, "BUTTON", "Authenticate via prior POP3 connection using the login details above",
         CHECK, 22, 132, 249, 12},
        {113, "STATIC", "Connect to POP3 host:", LABEL, 14, 150, 78, 8},
        {114, "EDIT", "", EDIT, 95, 148, 190, 12},
        {115, "STATIC", "Connection port/type:", LABEL, 15, 165, 77, 8},
        {116, "EDIT", "110", EDIT & ~static_cast<uint32_t>(ES_AUTOHSCROLL), 95, 163, 31, 12},
        {119, "COMBOBOX", "", LIST, 129, 163, 156, 42},
        {NONE, "BUTTON", " General ", GROUP, 8, 191, 289, 111},
        {NONE, "STATIC", "General log file:", LABEL, 14, 205, 78, 8},
        {117, "EDIT", "", EDIT, 95, 202, 146, 12},
        {118, "BUTTON", "Verbose", CHECK, 246, 202, 39, 12},
        {NONE, "STATIC", "Delivery &failure template:", LABEL, 12, 219, 80, 8},
        {103, "EDIT", "", EDIT, 95, 217, 190, 12},
        {NONE, "STATIC", "Session &logging directory:", LABEL, 9, 234, 83, 8},
        {108, "EDIT", "", EDIT, 95, 232, 146, 12},
        {109, "BUTTON", "&Enable", CHECK, 246, 233, 42, 10},
        {NONE, "STATIC", "TCP/IP time&out:", LABEL, 32, 255, 60, 8},
        {104, "EDIT", "", EDIT, 95, 253, 31, 12},
        {NONE, "STATIC", "seconds", LABEL_LEFT, 128, 255, 30, 8},
        {NONE, "STATIC", "Poll the queue e&very:", LABEL, 16, 269, 76, 8},
        {105, "EDIT", "", EDIT, 95, 267, 31, 12},
        {NONE, "STATIC", "seconds", LABEL_LEFT, 128, 269, 30, 8},
        {106, "BUTTON", "Use E&xtended SMTP features where available", CHECK, 22, 285, 165, 10},
        {1, "BUTTON", "OK", CHILD | WS_TABSTOP | BS_DEFPUSHBUTTON, 306, 11, 42, 14},
        {25, "BUTTON", "Help", PUSH, 306, 27, 42, 14},
        {2, "BUTTON", "Cancel", PUSH, 306, 43, 42, 14},
        /* ours, after the others: opens CVPAGES */
        {123, "BUTTON", "&More...", PUSH, 306, 67, 42, 14},
    };
    dialog d;
    ASSERT_TRUE(load_dialog("CONFIG", d));
    EXPECT_EQ(d.style, static_cast<uint32_t>(DS_MODALFRAME | WS_CAPTION | WS_SYSMENU | DS_SETFONT));
    EXPECT_EQ(d.exstyle, 0u);
    EXPECT_EQ(d.title, "CorvaneC SMTP Relay Client Configuration");
    EXPECT_EQ(d.cls, "");
    EXPECT_EQ(d.menu, "");
    EXPECT_EQ(d.x, 94);
    EXPECT_EQ(d.y, 86);
    EXPECT_EQ(d.cx, 357);
    EXPECT_EQ(d.cy, 309);
    EXPECT_EQ(d.points, 8u);
    EXPECT_EQ(d.face, "MS Sans Serif");
    compare_items(d, want, sizeof want / sizeof want[0]);
}

TEST(Resources, StatusPaneTemplate)
{
    static const expected_item want[] = {
        {500, "BUTTON", " Status and connection control ", CHILD | WS_GROUP | BS_GROUPBOX, 1, 1,
         212, 24},
        {87, "STATIC", "", WS_CHILD | WS_BORDER | SS_WHITERECT, 1, 27, 212, 131},
        {103, "STATIC", "Status", CHILD | WS_GROUP | SS_LEFT, 9, 12, 122, 8},
        {201, "BUTTON", "Poll now", PUSH, 134, 9, 34, 13},
        {202, "BUTTON", "Pause", CHILD | WS_TABSTOP | BS_AUTOCHECKBOX, 171, 11, 34, 10},
    };
    dialog d;
    ASSERT_TRUE(load_dialog("CV1", d));
    EXPECT_EQ(d.style, static_cast<uint32_t>(WS_CHILD | DS_SETFONT));
    EXPECT_EQ(d.exstyle, 0u);
    EXPECT_EQ(d.cls, "mdlg_cvc");
    EXPECT_EQ(d.title, "");
    EXPECT_EQ(d.menu, "");
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.cx, 215);
    EXPECT_EQ(d.cy, 157);
    EXPECT_EQ(d.points, 8u);
    EXPECT_EQ(d.face, "MS Sans Serif");
    compare_items(d, want, sizeof want / sizeof want[0]);
}
} // namespace
