/*
 * loaded_module.cpp - loading the module by name, heap accounting.
 */
#include "loaded_module.h"

#include <cstring>
#include <map>

#include "fixtures/testhost.h"

// Loads the module and resolves its exports, and can then track the heap blocks it takes by
// redirecting entries in its import table. Redirected calls go through wrappers to the real msvcrt
// functions, and the wrappers report to one shared map of live blocks and a running count, guarded
// by a single lock. The query functions read these under the same lock and give zero until
// watching has been set up. Blocks taken before the redirection are not in the map.
bool loaded_module::load()
{
    dll = LoadLibraryA("corvanec.dll");
    if (!dll)
        return false;
    return cpmi_resolve(dll, *this);
}

namespace
{
// Initialised before g_live is created, so a non-null g_live means the lock can be entered; the
// query functions rely on that.
CRITICAL_SECTION g_heap_lock;
std::map<void *, size_t> *g_live; /* in the test's own heap, which is not watched */
// Only grows. A successful realloc to a non-zero size adds one even when the block stays where it
// was.
size_t g_allocations;
void *(__cdecl *real_malloc)(size_t);
void *(__cdecl *real_calloc)(size_t, size_t);
void *(__cdecl *real_realloc)(void *, size_t);
void(__cdecl *real_free)(void *);
char *(__cdecl *real_strdup)(const char *);

// Drops one block and records another in a single locked step; either pointer may be null. Erasing
// an address the map doesn't hold does nothing, so freeing a block from before the watch leaves
// the counts alone.
void note(void *old_block, void *new_block, size_t size)
{
    EnterCriticalSection(&g_heap_lock);
    if (old_block)
        g_live->erase(old_block);
    if (new_block) {
        (*g_live)[new_block] = size;
        g_allocations++;
    }
    LeaveCriticalSection(&g_heap_lock);
}

void *__cdecl w_malloc(size_t n)
{
    void *p = real_malloc(n);
    note(nullptr, p, n);
    return p;
}
void *__cdecl w_calloc(size_t n, size_t size)
{
    void *p = real_calloc(n, size);
    note(nullptr, p, n * size);
    return p;
}
void *__cdecl w_realloc(void *old, size_t n)
{
    void *p = real_realloc(old, n);
    // A failed realloc with n above zero leaves the old block allocated, so its entry stays. With
    // n == 0 msvcrt frees the block and returns null, and the entry goes.
    if (p || !n)
        note(old, p, n);
    return p;
}
void __cdecl w_free(void *p)
{
    // Recorded before the real free: once the block is released, another thread could receive the
    // same address, and this erase would remove that thread's entry.
    note(p, nullptr, 0);
    real_free(p);
}
char *__cdecl w_strdup(const char *s)
{
    char *p = real_strdup(s);
    // The CRT allocates this block internally, past the module's malloc import, so it has to be
    // noted here. The size includes the terminator: "abc" counts as 4 bytes.
    note(nullptr, p, p ? std::strlen(p) + 1 : 0);
    return p;
}

void *replacement(const char *name)
{
    static const struct {
        const char *name;
        void *fn;
    } table[] = {
        {"malloc", reinterpret_cast<void *>(&w_malloc)},
        {"calloc", reinterpret_cast<void *>(&w_calloc)},
        {"realloc", reinterpret_cast<void *>(&w_realloc)},
        {"free", reinterpret_cast<void *>(&w_free)},
        {"_strdup", reinterpret_cast<void *>(&w_strdup)},
    };
    for (auto &e : table)
        if (!std::strcmp(e.name, name))
            return e.fn;
    // Null tells the caller to leave that import as it is.
    return nullptr;
}
} // namespace

bool watch_module_heap(HMODULE dll)
{
    static bool set_up;
    if (!set_up) {
        InitializeCriticalSection(&g_heap_lock);
        g_live = new std::map<void *, size_t>;
        // The real functions come from the CRT's own exports, because the module's import slots
        // hold the wrappers once patched.
        HMODULE crt = GetModuleHandleA("msvcrt.dll");
        real_malloc = reinterpret_cast<decltype(real_malloc)>(
            reinterpret_cast<void *>(GetProcAddress(crt, "malloc")));
        real_calloc = reinterpret_cast<decltype(real_calloc)>(
            reinterpret_cast<void *>(GetProcAddress(crt, "calloc")));
        real_realloc = reinterpret_cast<decltype(real_realloc)>(
            reinterpret_cast<void *>(GetProcAddress(crt, "realloc")));
        real_free = reinterpret_cast<decltype(real_free)>(
            reinterpret_cast<void *>(GetProcAddress(crt, "free")));
        real_strdup = reinterpret_cast<decltype(real_strdup)>(
            reinterpret_cast<void *>(GetProcAddress(crt, "_strdup")));
        if (!real_malloc || !real_calloc || !real_realloc || !real_free || !real_strdup)
            return false;
        set_up = true;
    }
    // The header and import addresses below are offsets from the load base, so dll must be a
    // normally loaded image, not one opened as a data file.
    auto *base = reinterpret_cast<unsigned char *>(dll);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return false;
    int patched = 0;
    // A descriptor whose Name is zero ends the table.
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name;
         d++) {
        if (lstrcmpiA(reinterpret_cast<char *>(base + d->Name), "msvcrt.dll") != 0)
            continue;
        // The two arrays run in parallel: the first keeps the imported names, while the loader has
        // filled the second with function addresses. The name at one index decides whether the
        // slot at that index is replaced.
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; d->OriginalFirstThunk && names->u1.AddressOfData; names++, slots++) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto *by_name =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            void *fn = replacement(reinterpret_cast<char *>(by_name->Name));
            if (!fn)
                continue;
            DWORD old;
            // The slot may lie in a read-only page, so it is made writable for the store and its
            // former protection is put back.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            slots->u1.Function = reinterpret_cast<uintptr_t>(fn);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            patched++;
        }
    }
    return patched >= 2; /* at least malloc and free */
}

module_heap module_heap_now()
{
    module_heap h;
    if (!g_live)
        return h;
    EnterCriticalSection(&g_heap_lock);
    h.live = g_live->size();
    h.allocations = g_allocations;
    LeaveCriticalSection(&g_heap_lock);
    return h;
}

std::string make_base_dir(const char *prefix)
{
    std::string dir = make_temp_dir(prefix);
    // The forced-poll test depends on this 30 second interval being much longer than its own
    // waiting time.
    write_file(dir + "\\CORVANE.INI", "[GENERAL]\nMYNAME: mail.example.net\n\n"
                                      "[CorvaneC]\nHost: smtp.example.net\nPoll: 30\n");
    return dir;
}

// Compares the sizes the module asked for. With live blocks of 16, 64 and 4096 bytes, a size of 64
// gives 2.
size_t module_heap_live_at_least(size_t size)
{
    size_t n = 0;
    if (!g_live)
        return 0;
    EnterCriticalSection(&g_heap_lock);
    for (auto &e : *g_live)
        if (e.second >= size)
            n++;
    LeaveCriticalSection(&g_heap_lock);
    return n;
}
