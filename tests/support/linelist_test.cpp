/*
 * linelist_test.cpp - appends, removals, the full list and the ownership of
 * items in each storage mode.  Runs with AMAENABLE=y so that live blocks
 * can be counted per tag.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/alloc.h"
#include "support/linelist.h"

namespace
{

// Drives a doubly linked list through appends, lookups, removals and clearing, in the modes that
// keep a pointer, a separate copy or the bytes inside the node. The fixture owns one list, which
// fill sets up and contents walks while checking links, ordinals and count. Allocations made by
// the tests carry this one tag, so the number of live blocks shows who owns what. TearDown clears
// the list and expects that number to be zero, which makes a leaked block fail the test that
// caused it.
constexpr uint16_t TAG = 6801;

/* The ordinals and items (as texts) of the list from its first node, and a
   check that the back links agree. */
std::vector<std::string> contents(const line_list &list)
{
    std::vector<std::string> out;
    const list_node *prev = nullptr;
    int ordinal = 0;
    for (list_node *n = list.first; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        // Ordinals must run 1, 2, 3 without gaps, so a removal has to renumber the nodes behind
        // it.
        EXPECT_EQ(n->ordinal, ++ordinal);
        out.push_back(static_cast<const char *>(list_item(&list, n)));
        prev = n;
    }
    // After the walk prev is the final node, or null for an empty list, and last must match in
    // both cases.
    EXPECT_EQ(list.last, prev);
    EXPECT_EQ(list.count, ordinal);
    return out;
}

class LineList : public ::testing::Test
{
  protected:
    // Zeroed because TearDown hands it to list_clear even when SetUp has failed and no test has
    // initialised it.
    line_list list = {};
    // Each slot is 8 bytes, the item size fill gives to list_init. In pointer mode the nodes refer
    // straight to these arrays, which live as long as the fixture.
    char items[5][8] = {"one", "two", "three", "four", "five"};

    void SetUp() override { ASSERT_TRUE(tracking_enabled()) << "run with AMAENABLE=y"; }
    void TearDown() override
    {
        list_clear(&list);
        EXPECT_EQ(tracked_live(TAG), 0u);
    }
    // n may be at most 5, the number of items. A max of 0 sets no limit: fill(5) relies on that.
    void fill(int n, int mode = LIST_POINTER, int max = 0)
    {
        list_init(&list, 8, mode, max);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(list_append(&list, items[i], TAG), 1);
    }
};

TEST_F(LineList, FirstAppendMakesTheOnlyNode)
{
    fill(0);
    EXPECT_EQ(list_append(&list, items[0], TAG), 1);
    EXPECT_EQ(list_last_error(), LIST_OK);
    ASSERT_NE(list.first, nullptr);
    EXPECT_EQ(list.first, list.last);
    EXPECT_EQ(list.first->ordinal, 1);
    EXPECT_EQ(list.first->next, nullptr);
    EXPECT_EQ(list.first->prev, nullptr);
    EXPECT_EQ(list.first->flags, 0);
    // This compares addresses, not text: pointer mode must hand back the caller's own item.
    EXPECT_EQ(list_item(&list, list.first), items[0]);
}

TEST_F(LineList, AppendsInOrderAndFindsByOrdinal)
{
    fill(5);
    EXPECT_EQ(contents(list), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    // Among five nodes, ordinal 4 is the one just before last. Ordinals start at 1, so 0 and count
    // + 1 find nothing.
    EXPECT_EQ(list_find(&list, 4), list.last->prev);
    EXPECT_EQ(list_find(&list, 0), nullptr);
    EXPECT_EQ(list_find(&list, 6), nullptr);
}

TEST_F(LineList, FullListRefusesAndKeepsItsSettingsAfterClear)
{
    fill(3, LIST_COPY, 3);
    EXPECT_EQ(list_append(&list, items[3], TAG), 0);
    EXPECT_EQ(list_last_error(), LIST_FULL);
    EXPECT_EQ(contents(list), (std::vector<std::string>{"one", "two", "three"}));

    // Clearing drops the nodes but keeps item size, mode and limit. The appends below run without
    // a new list_init, and the fourth is refused again.
    list_clear(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(tracked_live(TAG), 0u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(list_append(&list, items[i], TAG), 1);
    EXPECT_EQ(list_append(&list, items[3], TAG), 0);
    EXPECT_EQ(list_last_error(), LIST_FULL);
}

// list_remove returns the node that followed the removed one, or the one before it if the tail was
// removed, or null if nothing is left. Taking 2 from one, two, three gives "three"; taking 3 gives
// "two".
TEST_F(LineList, Removals)
{
    struct {
        const char *what;
        int size, remove; /* ordinal to remove */
        const char *result;
        std::vector<std::string> after;
    } cases[] = {
        {"last of three", 3, 3, "two", {"one", "two"}},
        {"first of three", 3, 1, "two", {"two", "three"}},
        {"middle of three", 3, 2, "three", {"one", "three"}},
        {"only node", 1, 1, nullptr, {}},
    };
    for (auto &c : cases) {
        fill(c.size);
        list_node *r = list_remove(&list, list_find(&list, c.remove));
        if (c.result) {
            ASSERT_NE(r, nullptr) << c.what;
            EXPECT_STREQ(static_cast<const char *>(list_item(&list, r)), c.result) << c.what;
        } else {
            EXPECT_EQ(r, nullptr) << c.what;
        }
        // Besides the texts, this confirms that the neighbours were relinked and the ordinals
        // closed up.
        EXPECT_EQ(contents(list), c.after) << c.what;
        if (c.after.empty()) {
            EXPECT_EQ(list.first, nullptr);
            EXPECT_EQ(list.last, nullptr);
        }
        // Each row must hand an empty list to the next call of fill.
        list_clear(&list);
    }
}

TEST_F(LineList, RemovalErrors)
{
    fill(0);
    EXPECT_EQ(list_remove(&list, nullptr), nullptr);
    EXPECT_EQ(list_last_error(), LIST_MISSING);

    // A node that was never appended to a list.
    list_node stray = {};
    list_init(&list, 8, LIST_POINTER, 0);
    EXPECT_EQ(list_remove(&list, &stray), nullptr); /* empty list */
    EXPECT_EQ(list_last_error(), LIST_MISSING);

    fill(2);
    EXPECT_EQ(list_remove(&list, nullptr), nullptr);
    EXPECT_EQ(list_last_error(), LIST_MISSING);
    EXPECT_EQ(list.count, 2);
    // The node is valid here, so the null list alone causes the refusal.
    EXPECT_EQ(list_remove(nullptr, list.first), nullptr);
    EXPECT_EQ(list_last_error(), LIST_MISSING);
    EXPECT_EQ(list_append(nullptr, items[0], TAG), 0);
}

TEST_F(LineList, PointerModeLeavesTheItemToItsOwner)
{
    // The item gets the same tag as the node, so the count covers both: 2 after the append, 1 once
    // the node is removed.
    char *item = tracked_strdup("owned by the caller", TAG);
    list_init(&list, 0, LIST_POINTER, 0);
    ASSERT_EQ(list_append(&list, item, TAG), 1);
    EXPECT_EQ(tracked_live(TAG), 2u); /* node and item */
    list_remove(&list, list.first);
    EXPECT_EQ(tracked_live(TAG), 1u);
    EXPECT_STREQ(item, "owned by the caller");
    // The list never frees this item, and TearDown would count it as a leak if it were still live.
    tracked_free(item);
}

TEST_F(LineList, CopyAndInlineModesOwnTheirBytes)
{
    for (int mode : {LIST_COPY, LIST_INLINE}) {
        char item[8] = "first";
        list_init(&list, sizeof item, mode, 0);
        ASSERT_EQ(list_append(&list, item, TAG), 1);
        ASSERT_EQ(list_append(&list, item, TAG), 1);
        /* A copy: later changes to the caller's item do not show. */
        std::strcpy(item, "changed");
        EXPECT_EQ(contents(list), (std::vector<std::string>{"first", "first"})) << mode;
        EXPECT_NE(list_item(&list, list.first), item);
        // Two appends in copy mode make two nodes and two item blocks, 4 in all. Inline mode keeps
        // the bytes in the node and makes 2. One removal therefore frees two blocks or one.
        EXPECT_EQ(tracked_live(TAG), mode == LIST_COPY ? 4u : 2u) << mode;

        list_remove(&list, list.first);
        EXPECT_EQ(tracked_live(TAG), mode == LIST_COPY ? 2u : 1u) << mode;
        list_clear(&list);
        EXPECT_EQ(tracked_live(TAG), 0u) << mode;
    }
}

} // namespace
