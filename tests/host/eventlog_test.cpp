/*
 * eventlog_test.cpp - the message table in corvane.exe holds every event
 * id and formats each event's insertion strings; the event source's
 * registry key, and another program's left alone; events read back where
 * the system records them; the general log's entry form.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "host/winservice/eventlog.h"
#include "host/winservice/events.h"
#include "host/services/files.h"

namespace
{
const char k_source[] = "CorvaneEventTest";

std::string bin_path(const char *name)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    return p.substr(0, p.find_last_of('\\') + 1) + name;
}

/* The viewer's view: the message of id from the program's table with the
   strings inserted. */
std::string format_event(HMODULE exe, event_id id, const char *const *strings)
{
    char text[1024] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, exe, id,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text,
                             reinterpret_cast<va_list *>(const_cast<char **>(strings)));
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

TEST(HostEventLog, EveryEventFormatsWithItsInsertionStrings)
{
    HMODULE exe =
        LoadLibraryExA(bin_path("corvane.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    struct expected {
        event_id id;
        const char *text;
    };
    const char *const strings[] = {"<one>", "<two>", "<three>"};
    const expected table[] = {
        {EV_STARTED, "The Corvane transport host started as the service <one>, base directory "
                     "<two>, relaying to the smart host <three>."},
        {EV_STOPPED, "The service <one> stopped: <two>"},
        {EV_SETTINGS_REFUSED, "The settings in <one> were refused: <two>"},
        {EV_SMARTHOST_UNREACHABLE,
         "The smart host <one> could not be reached, or the connection to it broke: <two>"},
        {EV_AUTH_REFUSED, "The smart host <one> refused the authentication: <two>"},
        {EV_CERT_REFUSED, "The TLS handshake with the smart host <one> failed or its "
                          "certificate was refused: <two>"},
        {EV_QUEUE_UNWRITABLE, "The queue cannot be written: <one>"},
        {EV_REPORT_SENT, "A delivery report was made for job <one>: <two>"},
        {EV_ALREADY_RUNNING, "Another instance of the transport host already serves the base "
                             "directory <one>; the service <two> does not start."},
        {EV_MODULE_WARNING, "The relay module reports: <one>"},
        {EV_MODULE_ERROR, "The relay module reports an error: <one>"},
        {EV_QUEUE_RECOVERED, "The queue can be written again: <one>"},
        {EV_HOST_WARNING, "The transport host warns: <one>"},
        {EV_REPORT_UNDELIVERED,
         "The delivery report carried by job <one> could not be delivered: <two>"},
        {EV_PICKUP_ACCEPTED, "A message was taken from the pickup folder, file <one>: <two>"},
        {EV_PICKUP_BADMAIL, "A file of the pickup folder could not be understood and was moved "
                            "to the badmail folder, file <one>: <two>"},
        {EV_SMTP_ACCEPTED, "The SMTP door took a message from <one>: <two>"},
        {EV_SMTP_REFUSED, "The SMTP door refused the client <one>: <two>"},
        {EV_SMTP_DOOR_FAILED, "A mail door cannot open: <one>"},
    };
    ASSERT_EQ(std::size(table), std::size(k_event_ids));
    for (size_t i = 0; i < std::size(table); i++) {
        EXPECT_EQ(table[i].id, k_event_ids[i]);
        EXPECT_EQ(format_event(exe, table[i].id, strings), table[i].text)
            << std::hex << table[i].id;
    }
    /* the strings are inserted as they are, never read as formats */
    const char *const tricky[] = {"%1 %n %%1 %s", "x", "y"};
    EXPECT_EQ(format_event(exe, EV_MODULE_ERROR, tricky),
              "The relay module reports an error: %1 %n %%1 %s");
    FreeLibrary(exe);
}

TEST(HostEventLog, SourceIsRegisteredAndRemoved)
{
    std::string exe = bin_path("corvane.exe");
    char why[300];
    ASSERT_TRUE(eventlog_register(k_source, exe.c_str(), why, sizeof why)) << why;
    std::string key = std::string(EVENTLOG_KEY_PREFIX) + k_source;
    char value[MAX_PATH] = "";
    DWORD size = sizeof value, types = 0, tsize = sizeof types;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile", RRF_RT_REG_SZ,
                           nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(exe, value);
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &tsize),
              ERROR_SUCCESS);
    EXPECT_EQ(types, 7u);

    /* An event reported now is read back where the system keeps them. */
    eventlog_open(k_source);
    event_record ev;
    event_begin(ev, EV_REPORT_SENT);
    event_add(ev, "JOB42");
    event_add(ev, "C:\\reports\\JOB42.eml");
    eventlog_report(ev);
    eventlog_close();
    bool found = false, readable = false;
    if (HANDLE log = OpenEventLogA(nullptr, "Application")) {
        alignas(EVENTLOGRECORD) char buf[65536];
        DWORD got = 0, need = 0;
        while (ReadEventLogA(log, EVENTLOG_BACKWARDS_READ | EVENTLOG_SEQUENTIAL_READ, 0, buf,
                             sizeof buf, &got, &need) &&
               got > 0 && !found) {
            readable = true;
            for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= got && !found;) {
                auto *r = reinterpret_cast<EVENTLOGRECORD *>(buf + at);
                const char *source = reinterpret_cast<const char *>(r + 1);
                found = r->EventID == EV_REPORT_SENT && strcmp(source, k_source) == 0 &&
                        r->NumStrings == 2 && strcmp(buf + at + r->StringOffset, "JOB42") == 0;
                at += r->Length ? r->Length : got;
            }
        }
        CloseEventLog(log);
    }

    ASSERT_TRUE(eventlog_unregister(k_source));
    HKEY k;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_TRUE(eventlog_unregister(k_source)) << "removing a missing source is no failure";
    if (!readable)
        GTEST_SKIP() << "this system keeps no events to read back (Wine's Event Log only "
                        "traces them); the formatting test above stands for them";
    EXPECT_TRUE(found);
}

TEST(HostEventLog, AnotherProgramsSourceIsLeftAlone)
{
    std::string key = std::string(EVENTLOG_KEY_PREFIX) + k_source + "Other";
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char other[] = "C:\\Program Files\\Other\\other.dll";
    RegSetValueExA(k, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE *>(other),
                   sizeof other);
    RegCloseKey(k);
    std::string source = std::string(k_source) + "Other";
    char why[300] = "";
    EXPECT_FALSE(
        eventlog_register(source.c_str(), bin_path("corvane.exe").c_str(), why, sizeof why));
    EXPECT_STREQ(why, "another program's event source has that name");
    EXPECT_FALSE(eventlog_unregister(source.c_str()));
    char value[MAX_PATH] = "";
    DWORD size = sizeof value;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile", RRF_RT_REG_SZ,
                           nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, other);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST(HostEventLog, GeneralLogEntryForm)
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    std::string path = std::string(dir) + "cv-genlog-test.log";
    DeleteFileA(path.c_str());
    genlog_set_file(path.c_str());
    genlog_append('E', "host: the queue cannot be written");
    genlog_append('T', "second");
    genlog_set_file(nullptr);
    genlog_append('T', "not written anywhere");
    std::string text;
    ASSERT_TRUE(read_whole_file(path.c_str(), text));
    DeleteFileA(path.c_str());
    std::regex form("E \\d{8} \\d{6} [0-9a-f]+ host: the queue cannot be written\r?\n"
                    "T \\d{8} \\d{6} [0-9a-f]+ second\r?\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}
} // namespace
