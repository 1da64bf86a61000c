/*
 * linelist.cpp - the doubly linked line list over tracked allocations.
 */
#include "support/linelist.h"

#include <atomic>
#include <cstring>

#include "support/alloc.h"

namespace
{
/* Module-wide; atomic because lists of different owners live on different
   threads even though each list is used by one at a time. */
std::atomic<int> g_last_error{LIST_OK};

void set_error(int e)
{
    g_last_error.store(e, std::memory_order_relaxed);
}

/* Inline items sit right after the node record, which keeps pointer alignment. */
unsigned char *inline_bytes(list_node *node)
{
    return reinterpret_cast<unsigned char *>(node + 1);
}

void release_node(const line_list *list, list_node *node)
{
    if (list->mode == LIST_COPY)
        tracked_free(node->data);
    tracked_free(node);
}
} // namespace

void *list_item(const line_list *list, list_node *node)
{
    if (!list || !node)
        return nullptr;
    return list->mode == LIST_INLINE ? inline_bytes(node) : node->data;
}

void list_init(line_list *list, int item_size, int mode, int max_count)
{
    if (!list)
        return;
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    list->item_size = item_size < 0 ? 0 : item_size;
    list->max_count = max_count < 0 ? 0 : max_count;
    list->mode = mode;
    set_error(LIST_OK);
}

void list_clear(line_list *list)
{
    if (!list)
        return;
    list_node *node = list->first;
    while (node) {
        list_node *next = node->next;
        release_node(list, node);
        node = next;
    }
    list_init(list, list->item_size, list->mode, list->max_count);
}

/*
 * list_append - link a new node holding item at the end.  Nothing is linked
 * unless every allocation succeeded.
 */
int list_append(line_list *list, void *item, uint16_t tag)
{
    set_error(LIST_CREATING);
    if (!list) {
        set_error(LIST_MISSING);
        return 0;
    }
    if (list->max_count != 0 && list->count >= list->max_count) {
        set_error(LIST_FULL);
        return 0;
    }
    unsigned size = static_cast<unsigned>(list->item_size);
    bool copies = list->mode == LIST_COPY || list->mode == LIST_INLINE;
    if (copies && size > 0 && !item) {
        set_error(LIST_MISSING);
        return 0;
    }

    unsigned node_size = sizeof(list_node) + (list->mode == LIST_INLINE ? size : 0);
    list_node *node = static_cast<list_node *>(tracked_alloc(node_size, tag));
    if (!node)
        return 0;
    if (list->mode == LIST_INLINE) {
        if (size)
            std::memcpy(inline_bytes(node), item, size);
        node->data = inline_bytes(node);
    } else if (list->mode == LIST_COPY) {
        node->data = tracked_alloc(size ? size : 1, tag);
        if (!node->data) {
            tracked_free(node);
            return 0;
        }
        if (size)
            std::memcpy(node->data, item, size);
    } else {
        node->data = item;
    }

    node->flags = 0;
    node->level = 0;
    node->next = nullptr;
    node->prev = list->last;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    list->count++;
    node->ordinal = list->count;
    set_error(LIST_OK);
    return 1;
}

/*
 * list_remove - unlink and release node; the neighbour that takes its place
 * (the next one, or the previous one at the end) or NULL.
 */
list_node *list_remove(line_list *list, list_node *node)
{
    if (!list || !list->first || !node) {
        set_error(LIST_MISSING);
        return nullptr;
    }
    list_node *result = node->next ? node->next : node->prev;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    release_node(list, node);
    list->count--;
    list_renumber(list);
    set_error(LIST_OK);
    return result;
}

void list_renumber(line_list *list)
{
    if (!list)
        return;
    int32_t n = 0;
    for (list_node *node = list->first; node; node = node->next)
        node->ordinal = ++n;
    list->count = n;
}

list_node *list_find(const line_list *list, int ordinal)
{
    if (!list)
        return nullptr;
    for (list_node *node = list->first; node; node = node->next)
        if (node->ordinal == ordinal)
            return node;
    return nullptr;
}

int list_last_error()
{
    return g_last_error.load(std::memory_order_relaxed);
}
