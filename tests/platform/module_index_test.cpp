// The router's index of modules by id, across its growth and removals, with
// the ids modules really have: small consecutive ones, large and negative.
#include "module_index.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <vector>

namespace {

TEST(ModuleIndex, FindsEveryIdThroughGrowthAndRemovals) {
    std::vector<int> ids;
    for (int i = 1; i <= 3000; i++)
        ids.push_back(i);
    for (int i = 0; i < 1000; i++)
        ids.push_back(INT32_MIN + i * 65536);
    for (int i = 0; i < 1000; i++)
        ids.push_back(1000000 + i * 4096); // ids that differ only in high bits
    module_index x = {};
    std::vector<index_entry> entries(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
        ASSERT_EQ(index_find(&x, ids[i]), nullptr);
        entries[i] = {ids[i], &entries[i], nullptr};
        ASSERT_EQ(index_add(&x, &entries[i]), 0);
    }
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(index_find(&x, ids[i]), &entries[i]) << ids[i];
    for (size_t i = 0; i < ids.size(); i += 2)
        index_remove(&x, &entries[i]);
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(index_find(&x, ids[i]), i % 2 ? &entries[i] : nullptr) << ids[i];
    EXPECT_EQ(index_find(&x, 0), nullptr);
    for (size_t i = 1; i < ids.size(); i += 2)
        index_remove(&x, &entries[i]);
    index_free(&x);
}

} // namespace
