/*
 * linelist.h - the doubly linked list of lines with flags, level and
 * 1-based ordinal that the console, the line-list control and the address
 * correction share.
 *
 * Nodes (and in mode 1 the owned copies) are tracked allocations under the
 * caller's tag.  The list has no lock of its own: its owner serialises use.
 * Pure code (no Windows header).
 */
#ifndef CV_SUPPORT_LINELIST_H
#define CV_SUPPORT_LINELIST_H

#include <cstdint>

enum { NF_SELECTED = 0x0001, NF_FOCUS = 0x0004, NF_PARENT = 0x0008, NF_EXPANDED = 0x0010 };

/* Storage modes */
enum {
    LIST_POINTER = 0, /* node keeps the caller's pointer (not owned) */
    LIST_COPY = 1,    /* node keeps a pointer to an owned copy of item_size bytes */
    LIST_INLINE = 2   /* item bytes stored inside the node */
};

/* Last-error values */
enum { LIST_OK = 0, LIST_CREATING = 1, LIST_FULL = 2, LIST_MISSING = 3 };

struct list_node {
    uint16_t flags;
    uint16_t level;
    int32_t ordinal;
    list_node *next;
    list_node *prev;
    void *data; /* modes 0 and 1: the item pointer; mode 2: the inline bytes (as list_item) */
};

struct line_list {
    list_node *first;
    list_node *last;
    int32_t count;
    int32_t item_size;
    int32_t max_count; /* 0 = unlimited */
    int32_t mode;
};

/* The item of a node: data in modes 0 and 1, the inline bytes in mode 2. */
void *list_item(const line_list *list, list_node *node);

void list_init(line_list *list, int item_size, int mode, int max_count);
void list_clear(line_list *list);
int list_append(line_list *list, void *item, uint16_t tag); /* 1 or 0 */
list_node *list_remove(line_list *list, list_node *node);
void list_renumber(line_list *list);
/* Node with that ordinal (walk from the head), or NULL. */
list_node *list_find(const line_list *list, int ordinal);

int list_last_error();

#endif
