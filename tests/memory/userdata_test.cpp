// Pool user data: storing, replacing and getting values, their cleanups, the
// effect of clearing, and insertions that cannot get memory.
#include <cstring>
#include <string>
#include <vector>

#include "exhaust.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"
#include "tables/hash_internal.h"

namespace {

using kiv_test::PoolTest;
using UserData = PoolTest;

// Shared by the whole file and never reset by a fixture, so a test that reads it has to clear it
// first. Entries stand in the order the cleanups ran.
std::vector<std::string> cleanup_log;

// Reads the value as a NUL-terminated string, so it may only run on text. The out-of-memory tests
// register it with the address of an int, which works only because they expect that registration
// to fail or to be undone.
kiv_status_t log_cleanup(void *data) {
    cleanup_log.push_back(static_cast<const char *>(data));
    return KIV_SUCCESS;
}

// Walks the pool's live list only; records recycled onto free_cleanups are not counted.
int count_cleanups(const kiv_pool_t *p) {
    int n = 0;
    for (const kiv_cleanup_t *c = p->cleanups; c != nullptr; c = c->next) {
        ++n;
    }
    return n;
}

TEST_F(UserData, AbsentUntilSet) {
    // Starts out non-null, pointing at itself, so that a null afterwards proves the getter wrote
    // it.
    void *data = &data;
    EXPECT_KIV_OK(kiv_pool_userdata_get(&data, "anything", pool));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(pool->user_data, nullptr) << "getting creates no table";
}

TEST_F(UserData, SetCopiesTheKeyAndReplacesTheValue) {
    char key[] = "name";
    char first[] = "first";
    char second[] = "second";
    ASSERT_KIV_OK(kiv_pool_userdata_set(first, key, nullptr, pool));
    // Same length as "name", so it fits the array. Had the table kept the caller's pointer, the
    // lookup of "name" below would miss.
    std::strcpy(key, "xxxx");  // the stored key is a copy
    void *data = nullptr;
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "name", pool));
    EXPECT_EQ(data, first);

    // The key now comes from a different address, so finding the old entry depends on comparing
    // contents. The count of 1 below shows no second entry was added.
    ASSERT_KIV_OK(kiv_pool_userdata_set(second, "name", nullptr, pool));
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "name", pool));
    EXPECT_EQ(data, second);
    ASSERT_NE(pool->user_data, nullptr);
    EXPECT_EQ(kiv_hash_count(pool->user_data), 1u);
    // The copy made by the first setting stays the stored key.
    kiv_hash_index_t *hi = kiv_hash_first(nullptr, pool->user_data);
    ASSERT_NE(hi, nullptr);
    EXPECT_STREQ(static_cast<const char *>(kiv_hash_this_key(hi)), "name");
    EXPECT_NE(kiv_hash_this_key(hi), static_cast<const void *>(key));
    EXPECT_EQ(kiv_hash_pool_get(pool->user_data), pool) << "the table lives in the pool itself";
}

TEST_F(UserData, SetnKeepsTheCallersKey) {
    // Static because the table keeps this very pointer, and the table outlives the test body: the
    // fixture's pool goes only afterwards.
    static const char key[] = "static key";
    int value = 0;
    ASSERT_KIV_OK(kiv_pool_userdata_setn(&value, key, nullptr, pool));
    kiv_hash_index_t *hi = kiv_hash_first(nullptr, pool->user_data);
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(kiv_hash_this_key(hi), static_cast<const void *>(key));
    void *data = nullptr;
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "static key", pool));
    EXPECT_EQ(data, &value);
}

TEST_F(UserData, EachCleanupIsRegisteredAndRuns) {
    char a[] = "a";
    char b[] = "b";
    cleanup_log.clear();
    ASSERT_KIV_OK(kiv_pool_userdata_set(a, "key", log_cleanup, pool));
    // Replacing the value leaves the first registration in place, so there are now two. The newest
    // is at the head of the list, which is why clearing logs "b" before "a".
    ASSERT_KIV_OK(kiv_pool_userdata_set(b, "key", log_cleanup, pool));
    ASSERT_EQ(count_cleanups(pool), 2);
    EXPECT_EQ(pool->cleanups->child_cleanup_fn, log_cleanup) << "registered as the child cleanup too";
    kiv_pool_clear(pool);
    EXPECT_EQ(cleanup_log, (std::vector<std::string>{"b", "a"}));
    void *data = &data;
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "key", pool));
    EXPECT_EQ(data, nullptr) << "clearing forgets every key";
    EXPECT_EQ(pool->user_data, nullptr);
    // No cleanup this time: the pool outlives the local array, and log_cleanup would then read a
    // dead one.
    ASSERT_KIV_OK(kiv_pool_userdata_set(a, "key", nullptr, pool));
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "key", pool));
    EXPECT_EQ(data, a) << "the pool takes user data again after a clear";
}

TEST_F(UserData, NullKeyIsTheEmptyKey) {
    int value = 0;
    ASSERT_KIV_OK(kiv_pool_userdata_set(&value, nullptr, nullptr, pool));
    void *data = nullptr;
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "", pool));
    EXPECT_EQ(data, &value);
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, nullptr, pool));
    EXPECT_EQ(data, &value);
}

int abort_calls = 0;
// Returns instead of ending the process, so the failed call can go on to report its status to the
// test.
int count_abort(int code) {
    if (code == KIV_ENOMEM) {
        ++abort_calls;
    }
    return 0;
}

// An unmanaged pool with a private allocator, whose first node is used up:
// its next allocation needs a fresh node from the C run-time.
class UserDataNoMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&pool, count_abort, nullptr));
        // The counter is global and would otherwise carry over calls from an earlier test.
        abort_calls = 0;
    }
    void TearDown() override { kiv_pool_destroy(pool); }
    // Call it last before exhausting memory: whatever the test sets up earlier must still find
    // room in the node.
    void use_up_node() {
        kiv_memnode_t *active = pool->active;
        const kiv_size_t left = static_cast<kiv_size_t>(active->endp - active->first_avail);
        ASSERT_NE(kiv_palloc(pool, left), nullptr);
        // Checks the node saved before the allocation. Had the request been served from another
        // node, this one would still have room and the check would fail.
        ASSERT_EQ(active->first_avail, active->endp);
    }
    kiv_pool_t *pool = nullptr;
};

TEST_F(UserDataNoMemory, NoTableLeavesNothing) {
    use_up_node();
    int value = 0;
    kiv_status_t rv;
    {
        // The scope ends before the expectations, so memory is back by the time the test framework
        // may need some.
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_pool_userdata_set(&value, "key", log_cleanup, pool);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_GE(abort_calls, 1) << "the pool's abort function was called";
    EXPECT_EQ(pool->user_data, nullptr);
    EXPECT_EQ(count_cleanups(pool), 0);
    // With memory again the same call works.
    EXPECT_KIV_OK(kiv_pool_userdata_set(&value, "key", nullptr, pool));
}

TEST_F(UserDataNoMemory, NoKeyCopyLeavesTheTableUnchanged) {
    int one = 1;
    int two = 2;
    // Creates the table and its first entry while there is memory, which leaves the key copy as
    // the first thing to fail below.
    ASSERT_KIV_OK(kiv_pool_userdata_set(&one, "first", nullptr, pool));
    kiv_hash_t *table = pool->user_data;
    use_up_node();
    kiv_status_t rv_new;
    kiv_status_t rv_replace;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv_new = kiv_pool_userdata_set(&two, "second", nullptr, pool);
        // Replacing the value of a present key needs no memory.
        rv_replace = kiv_pool_userdata_set(&two, "first", nullptr, pool);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv_new);
    EXPECT_KIV_OK(rv_replace);
    EXPECT_EQ(pool->user_data, table);
    EXPECT_EQ(kiv_hash_count(table), 1u);
    void *data = &data;
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "second", pool));
    EXPECT_EQ(data, nullptr);
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "first", pool));
    EXPECT_EQ(data, &two);
}

// Using setn avoids the key copy, and no recycled cleanup record exists, so the record is the
// first thing that needs memory.
TEST_F(UserDataNoMemory, NoCleanupRecordLeavesTheTableUnchanged) {
    int one = 1;
    ASSERT_KIV_OK(kiv_pool_userdata_set(&one, "first", nullptr, pool));
    use_up_node();
    static const char key[] = "second";
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_pool_userdata_setn(&one, key, log_cleanup, pool);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_EQ(count_cleanups(pool), 0);
    EXPECT_EQ(kiv_hash_count(pool->user_data), 1u);
}

TEST_F(UserDataNoMemory, NoEntryTakesTheCleanupBack) {
    int one = 1;
    ASSERT_KIV_OK(kiv_pool_userdata_set(&one, "first", nullptr, pool));
    // A recycled cleanup record needs no memory, so the entry is what fails.
    kiv_pool_cleanup_register(pool, &one, kiv_pool_cleanup_null, kiv_pool_cleanup_null);
    kiv_pool_cleanup_kill(pool, &one, kiv_pool_cleanup_null);
    ASSERT_NE(pool->free_cleanups, nullptr);
    // A spare entry in the table would let the insertion succeed without memory, and the failing
    // path would not be reached.
    ASSERT_EQ(pool->user_data->free, nullptr);
    use_up_node();
    static const char key[] = "second";
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_pool_userdata_setn(&one, key, log_cleanup, pool);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    // A registration left behind would run log_cleanup on the address of a local int when the pool
    // is destroyed.
    EXPECT_EQ(count_cleanups(pool), 0) << "the registration was taken back";
    EXPECT_EQ(kiv_hash_count(pool->user_data), 1u);
    void *data = &data;
    ASSERT_KIV_OK(kiv_pool_userdata_get(&data, "second", pool));
    EXPECT_EQ(data, nullptr);
}

}  // namespace
