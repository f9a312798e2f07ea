// String tables: case-insensitive repeatable keys in insertion order, the
// slot index and key checksums, merging and compressing, iteration with
// filters, and a randomised comparison with a plain vector model.
#include <cctype>
#include <clocale>
#include <cstdarg>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kiv_test.h"

namespace {

// A row copied into strings, so a snapshot stays as it was when the table it came from changes
// later, and equality goes by text, not by address.
struct Entry {
    std::string key;
    std::string val;
    bool operator==(const Entry &o) const { return key == o.key && val == o.val; }
};

std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << e.key << '=' << e.val;
}

using Entries = std::vector<Entry>;

// The array keeps its entries as plain char storage, hence the cast. Helpers fetch the pointer
// anew on each call instead of holding it while a table changes.
const kiv_table_entry_t *elts_of(const kiv_table_t *t) {
    return reinterpret_cast<const kiv_table_entry_t *>(kiv_table_elts(t)->elts);
}

// A null value is shown as "(null)", since building a std::string from a null pointer is
// undefined. Keys have no such guard, so each entry must have one.
Entries entries_of(const kiv_table_t *t) {
    Entries out;
    const kiv_table_entry_t *e = elts_of(t);
    for (int i = 0; i < kiv_table_elts(t)->nelts; ++i) {
        out.push_back({e[i].key, e[i].val != nullptr ? e[i].val : "(null)"});
    }
    return out;
}

// ASCII-only folding: the C run-time's strcasecmp in the "C" locale.
bool same_key(const std::string &a, const std::string &b) {
    // Keys of different length never match, so a prefix such as "Acc" is not equal to "Accept".
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower takes only values that fit an unsigned char, or EOF; a plain char above
        // 0x7F could arrive negative.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        // High bytes bypass tolower, so \xe9 and \xc9 stay different even while a Latin-1 locale
        // is selected.
        const int fx = x < 0x80 ? std::tolower(x) : x;
        const int fy = y < 0x80 ? std::tolower(y) : y;
        if (fx != fy) {
            return false;
        }
    }
    return true;
}

// The checksum as its definition reads: the first four bytes shifted in,
// each widened as a signed char, zeros after the NUL, case bits cleared.
kiv_uint32_t reference_checksum(const std::string &key) {
    kiv_uint32_t c = 0;
    for (size_t i = 0; i < 4; ++i) {
        // The shift runs even past the end of the key, which keeps short keys at the top of the
        // word: "A" gives 0x41000000, not 0x41.
        c <<= 8;
        if (i < key.size()) {
            // Going through signed char gives the same result whether plain char is signed or not.
            // A byte from 0x80 up sets all 24 bits above it.
            c |= static_cast<kiv_uint32_t>(static_cast<int>(static_cast<signed char>(key[i])));
        }
    }
    // The mask clears bit 0x20 in each byte whether or not it is a letter, so '@' (0x40) and '`'
    // (0x60) also become equal. An equal checksum therefore does not prove equal keys.
    return c & 0xDFDFDFDFu;
}

// The low five bits leave out the case bit: 'A' (0x41) and 'a' (0x61) both give 1. An empty key
// yields its NUL and so slot 0.
int slot_of(const char *key) {
    return static_cast<unsigned char>(key[0]) & 31;
}

// Every entry carries its key's checksum, and every entry of slot h lies
// within index_first[h]..index_last[h] of a slot whose bit is set.
void expect_index_consistent(const kiv_table_t *t) {
    const kiv_table_entry_t *e = elts_of(t);
    const int n = kiv_table_elts(t)->nelts;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(e[i].key, nullptr);
        EXPECT_EQ(e[i].key_checksum, reference_checksum(e[i].key));
        const int h = slot_of(e[i].key);
        // Fatal, because the two bounds mean something only once the slot's bit is set. The
        // unsigned 1 keeps the shift valid for slot 31.
        ASSERT_TRUE(t->index_initialized & (1u << h)) << "slot " << h;
        EXPECT_LE(t->index_first[h], i);
        EXPECT_GE(t->index_last[h], i);
        // Catches a bound left pointing beyond the table after a removal has shortened it.
        EXPECT_LT(t->index_last[h], n);
    }
}

struct Visit {
    std::string key;
    std::string val;
    bool operator==(const Visit &o) const { return key == o.key && val == o.val; }
};

std::ostream &operator<<(std::ostream &os, const Visit &v) {
    return os << v.key << '=' << v.val;
}

// Handed through the iteration as its opaque first argument; record() casts it back, so no other
// type may be passed along with that callback.
struct Recorder {
    std::vector<Visit> visits;
    std::string stop_at;  // the value at which the callback returns 0
};

// The visit is stored before the stop test, so the entry that ends a run is still in the list.
// With stop_at left empty, only an empty value would stop. Key and value must not be null, as both
// become strings.
int record(void *rec, const char *key, const char *value) {
    auto *r = static_cast<Recorder *>(rec);
    r->visits.push_back({key, value});
    return r->stop_at == value ? 0 : 1;
}

// Turns a variable argument list into the va_list that kiv_table_vdo takes. The filter keys must
// end with a null char pointer, as for kiv_table_do.
int vdo(Recorder *r, const kiv_table_t *t, ...) {
    va_list vp;
    va_start(vp, t);
    const int result = kiv_table_vdo(record, r, t, vp);
    va_end(vp);
    return result;
}

// Tables and their strings come from the fixture's pool, so the tests never free one by hand.
class TableTest : public kiv_test::PoolTest {
protected:
    // Pairs are added, not set, so repeated keys stay and the list order is the insertion order.
    // nelts is the initial capacity; lists with more than four pairs also make the table grow.
    kiv_table_t *table(std::initializer_list<std::pair<const char *, const char *>> pairs, int nelts = 4) {
        kiv_table_t *t = kiv_table_make(pool, nelts);
        for (const auto &[k, v] : pairs) {
            kiv_table_add(t, k, v);
        }
        return t;
    }
};

#if !defined(KIV_NATIVE_BUILD)
// Callers of the 32-bit DLL read these records directly.
static_assert(sizeof(kiv_table_entry_t) == 12);
// These offsets hold for four-byte pointers: two pointers and a 32-bit checksum make 12 bytes.
static_assert(offsetof(kiv_table_entry_t, key) == 0);
static_assert(offsetof(kiv_table_entry_t, val) == 4);
static_assert(offsetof(kiv_table_entry_t, key_checksum) == 8);
static_assert(offsetof(kiv_table_t, a) == 0);
// The array header fills the bytes up to 20; the word after it holds one bit for each of the 32
// slots.
static_assert(offsetof(kiv_table_t, index_initialized) == 20);
static_assert(offsetof(kiv_table_t, index_first) == 24);
// Each bound array has 32 four-byte ints, 128 bytes, so the second begins at 152.
static_assert(offsetof(kiv_table_t, index_last) == 24 + 128);
// 152 + 128 = 280, which leaves no room for a further field or padding.
static_assert(sizeof(kiv_table_t) == 280);
#endif

// A requested capacity of 0 is raised to 1, while the element count stays 0.
TEST_F(TableTest, MadeEmptyWithTheEntriesAtTheTablesAddress) {
    kiv_table_t *t = kiv_table_make(pool, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<const void *>(kiv_table_elts(t)), static_cast<const void *>(t));
    EXPECT_EQ(t->a.elt_size, static_cast<int>(sizeof(kiv_table_entry_t)));
    EXPECT_EQ(t->a.nalloc, 1);
    EXPECT_EQ(t->a.nelts, 0);
    EXPECT_EQ(t->index_initialized, 0u);
}

// In "Host" the bytes 48 6F 73 74 lose bit 0x20 and become 48 4F 53 54. "HOST-X" gives the same
// word because only its first four bytes count.
TEST_F(TableTest, ChecksumsPackTheFirstFourBytesWithoutCase) {
    struct Case {
        const char *key;
        kiv_uint32_t checksum;
    } cases[] = {
        {"Host", 0x484F5354},      {"host", 0x484F5354},      {"HOST-X", 0x484F5354},
        {"A", 0x41000000},         {"Abcd", 0x41424344},      {"", 0},
        {"ab\xe9", 0xDFDFC900},  // the high byte's sign bits swallow "ab"
        {"\xe9t\xe9", 0xDFDFC900}, {"\xc9T\xc9", 0xDFDFC900},
    };
    kiv_table_t *t = kiv_table_make(pool, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Clearing puts each key at index 0, where the check below looks for it.
        kiv_table_clear(t);
        kiv_table_add(t, c.key, "v");
        EXPECT_EQ(elts_of(t)[0].key_checksum, c.checksum);
        // The reference is held to the same written-out constants, so the library and the helper
        // cannot agree on a shared mistake.
        EXPECT_EQ(reference_checksum(c.key), c.checksum);
    }
}

TEST_F(TableTest, EqualChecksumsAreConfirmedByComparingTheKeys) {
    // One byte and four bytes with the same first byte differ in checksum;
    // the three high-byte keys share slot 9 and a checksum but are
    // different keys for the C run-time's comparison.
    kiv_table_t *t =
        table({{"A", "1"}, {"Abcd", "4"}, {"\xe9t\xe9", "e"}, {"\xc9T\xc9", "E"}, {"ab\xe9", "x"}});
    // 0x41000000 against 0x41424344: the missing bytes count as zeros.
    EXPECT_NE(elts_of(t)[0].key_checksum, elts_of(t)[1].key_checksum);
    EXPECT_STREQ(kiv_table_get(t, "a"), "1");
    EXPECT_STREQ(kiv_table_get(t, "ABCD"), "4");
    // "Abc" lands in the slot of "A" and "Abcd", but its checksum 0x41424300 matches neither.
    EXPECT_EQ(kiv_table_get(t, "Abc"), nullptr);
    EXPECT_STREQ(kiv_table_get(t, "\xe9t\xe9"), "e");
    // Only the middle letter folds, so this finds "\xc9T\xc9" and not the entry stored before it
    // with \xe9.
    EXPECT_STREQ(kiv_table_get(t, "\xc9t\xc9"), "E");
    EXPECT_STREQ(kiv_table_get(t, "AB\xe9"), "x");
    // Slot and checksum both match stored entries here, so the full key comparison alone can turn
    // this lookup down.
    EXPECT_EQ(kiv_table_get(t, "\xe9T\xc9"), nullptr);
}

// Keys fold as in the "C" locale whatever locale the program selects: a
// table must not start to call two stored keys equal after setlocale.
TEST_F(TableTest, KeysFoldOnlyAsciiLettersWhateverTheLocale) {
    kiv_table_t *t = table({{"\xe9t\xe9", "e"}, {"\xc9T\xc9", "E"}, {"Host", "h"}});
    const char *old = std::setlocale(LC_CTYPE, nullptr);
    // The text setlocale returns may be overwritten by its next call, so the name is copied before
    // the switch.
    const std::string saved = old != nullptr ? old : "C";
    // Windows and POSIX systems name the Latin-1 locale differently. A failed call leaves the
    // locale as it was, so the skip has nothing to restore.
    if (std::setlocale(LC_CTYPE, "French_France.1252") == nullptr &&
        std::setlocale(LC_CTYPE, "fr_FR.ISO-8859-1") == nullptr) {
        GTEST_SKIP() << "no Latin-1 locale to switch to";
    }
    EXPECT_STREQ(kiv_table_get(t, "\xc9t\xc9"), "E");
    EXPECT_STREQ(kiv_table_get(t, "\xe9T\xe9"), "e");
    EXPECT_STREQ(kiv_table_get(t, "HOST"), "h");
    // If \xe9 and \xc9 folded together, the first two entries would be merged and only two would
    // remain.
    kiv_table_compress(t, KIV_OVERLAP_TABLES_MERGE);
    EXPECT_EQ(kiv_table_elts(t)->nelts, 3);
    // The locale belongs to the whole process and would leak into later tests. The checks above
    // are non-fatal, so a failure there still reaches this line.
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(TableTest, RepeatedKeysKeepInsertionOrder) {
    kiv_table_t *t = table({{"Host", "a"}, {"Accept", "x"}, {"host", "b"}});
    EXPECT_STREQ(kiv_table_get(t, "HOST"), "a");
    // getm joins with a bare comma, unlike merge and compress, which put ", " between values.
    EXPECT_STREQ(kiv_table_getm(pool, t, "hOsT"), "a,b");
    EXPECT_STREQ(kiv_table_getm(pool, t, "accept"), "x");
    EXPECT_EQ(kiv_table_getm(pool, t, "Age"), nullptr);

    // The first match keeps its place and its spelling "Host" and takes the new value; the later
    // "host" is removed.
    kiv_table_set(t, "HoSt", "c");
    EXPECT_EQ(entries_of(t), (Entries{{"Host", "c"}, {"Accept", "x"}}));
    expect_index_consistent(t);
}

// With C string pointers EXPECT_EQ compares addresses, so this demands the very pointer that addn
// stored, not an equal text.
TEST_F(TableTest, GetmOfASingleValueReturnsItUncopied) {
    static const char value[] = "only";
    kiv_table_t *t = kiv_table_make(pool, 2);
    kiv_table_addn(t, "k", value);
    EXPECT_EQ(kiv_table_getm(pool, t, "K"), value);
}

// A null key finds nothing, whether the table is empty or holds an entry under the empty key; the
// two are not the same key.
TEST_F(TableTest, GetOfNullEmptyAndMissingKeys) {
    kiv_table_t *t = kiv_table_make(pool, 0);
    EXPECT_EQ(kiv_table_get(t, nullptr), nullptr);
    EXPECT_EQ(kiv_table_get(t, "x"), nullptr);
    EXPECT_EQ(kiv_is_empty_table(t), 1);
    EXPECT_EQ(kiv_is_empty_table(nullptr), 1);

    kiv_table_add(t, "", "empty");
    kiv_table_add(t, "Accept", "a");
    EXPECT_EQ(kiv_is_empty_table(t), 0);
    EXPECT_STREQ(kiv_table_get(t, ""), "empty");
    // The first byte of an empty key is its NUL, so the entry is indexed under slot 0.
    EXPECT_EQ(t->index_first[0], 0);
    EXPECT_EQ(kiv_table_get(t, nullptr), nullptr);
    EXPECT_EQ(kiv_table_get(t, "Acc"), nullptr);
    // "Accepted" has the same first four bytes as "Accept", hence the same slot and checksum; only
    // the rest of the key tells them apart.
    EXPECT_EQ(kiv_table_get(t, "Accepted"), nullptr);
}

// Slot 1 spans entries 0 to 2 and so takes in "Host" at 1, which belongs to slot 8. A scan of the
// range must still compare each entry.
TEST_F(TableTest, KeysWithTheSameFirstLetterShareASlot) {
    kiv_table_t *t = table({{"Accept", "1"}, {"Host", "2"}, {"age", "3"}, {"Cookie", "4"}});
    EXPECT_EQ(slot_of("Accept"), 1);
    EXPECT_EQ(slot_of("age"), 1);
    EXPECT_TRUE(t->index_initialized & (1u << 1));
    EXPECT_EQ(t->index_first[1], 0);
    EXPECT_EQ(t->index_last[1], 2);
    // The scan starts at "Accept", the slot's first entry, and must pass over it to replace the
    // value of "age" at index 2.
    kiv_table_set(t, "Age", "30");
    EXPECT_EQ(entries_of(t), (Entries{{"Accept", "1"}, {"Host", "2"}, {"age", "30"}, {"Cookie", "4"}}));
    EXPECT_EQ(t->index_last[1], 2);
    expect_index_consistent(t);
}

// Checks on pointers, not text, show who owns a string: the plain forms store a copy, while the n
// forms store the caller's pointer, which must then outlive the table.
TEST_F(TableTest, PlainFormsCopyAndNFormsStorePointers) {
    char key[] = "Key";
    char val[] = "val";
    kiv_table_t *t = kiv_table_make(pool, 4);
    kiv_table_add(t, key, val);
    kiv_table_addn(t, key, val);
    EXPECT_NE(elts_of(t)[0].key, key);
    EXPECT_NE(elts_of(t)[0].val, val);
    EXPECT_EQ(elts_of(t)[1].key, key);
    EXPECT_EQ(elts_of(t)[1].val, val);

    kiv_table_t *s = kiv_table_make(pool, 1);
    // The key is not there yet, so setn appends an entry with both of the caller's pointers.
    kiv_table_setn(s, key, val);
    EXPECT_EQ(elts_of(s)[0].val, val);
    char other[] = "other";
    kiv_table_set(s, "KEY", other);
    // Only the value is replaced (and copied); the stored key stays.
    EXPECT_EQ(elts_of(s)[0].key, key);
    EXPECT_NE(elts_of(s)[0].val, other);
    EXPECT_STREQ(elts_of(s)[0].val, "other");
    kiv_table_setn(s, "key", other);
    EXPECT_EQ(elts_of(s)[0].val, other);
}

// "a" grows from "x" to "x, y" and then "x, y, z", while the later duplicate "A" is left alone. A
// key that is not found is appended as a new entry.
TEST_F(TableTest, MergeAppendsToTheFirstValue) {
    kiv_table_t *t = table({{"a", "x"}, {"b", "1"}, {"A", "other"}});
    kiv_table_merge(t, "A", "y");
    static const char z[] = "z";
    kiv_table_mergen(t, "a", z);
    kiv_table_merge(t, "c", "new");
    kiv_table_mergen(t, "d", z);
    EXPECT_EQ(entries_of(t),
              (Entries{{"a", "x, y, z"}, {"b", "1"}, {"A", "other"}, {"c", "new"}, {"d", "z"}}));
    // With nothing to join, mergen stores the given pointer itself.
    EXPECT_EQ(elts_of(t)[4].val, z);
    expect_index_consistent(t);
}

TEST_F(TableTest, SetAndUnsetRemoveEveryLaterDuplicate) {
    kiv_table_t *t = table({{"x", "1"}, {"a", "2"}, {"X", "3"}, {"b", "4"}, {"x", "5"}, {"c", "6"}});
    // The entries at 2 and 4 go, so "b" moves from 3 to 2 and "c" from 5 to 3. The bounds of their
    // slots have to move with them.
    kiv_table_set(t, "x", "new");
    EXPECT_EQ(entries_of(t), (Entries{{"x", "new"}, {"a", "2"}, {"b", "4"}, {"c", "6"}}));
    expect_index_consistent(t);
    // This lookup goes wrong if the slot of "c" still points at its old index 5.
    EXPECT_STREQ(kiv_table_get(t, "c"), "6");

    kiv_table_t *u = table({{"x", "1"}, {"a", "2"}, {"X", "3"}, {"b", "4"}, {"x", "5"}, {"c", "6"}});
    // Here the first match goes as well: "a", "b" and "c" move from 1, 3 and 5 to 0, 1 and 2.
    kiv_table_unset(u, "X");
    EXPECT_EQ(entries_of(u), (Entries{{"a", "2"}, {"b", "4"}, {"c", "6"}}));
    expect_index_consistent(u);
    EXPECT_EQ(kiv_table_get(u, "x"), nullptr);
    EXPECT_STREQ(kiv_table_get(u, "b"), "4");
    // Neither key is present, and removing an absent key must change nothing.
    kiv_table_unset(u, "missing");
    kiv_table_unset(u, "q");
    EXPECT_EQ(entries_of(u).size(), 3u);
}

TEST_F(TableTest, CompressKeepsTheFirstPositionOfEachKey) {
    struct Case {
        unsigned flags;
        Entries expected;
    } cases[] = {
        {KIV_OVERLAP_TABLES_MERGE, {{"a", "1, 3"}, {"b", "2"}}},
        {KIV_OVERLAP_TABLES_SET, {{"a", "3"}, {"b", "2"}}},
        {7, {{"a", "3"}, {"b", "2"}}},  // anything but MERGE acts as SET
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Compressing works in place, so each case needs a new table.
        kiv_table_t *t = table({{"a", "1"}, {"b", "2"}, {"A", "3"}});
        kiv_table_compress(t, c.flags);
        EXPECT_EQ(entries_of(t), c.expected);
        expect_index_consistent(t);
    }
}

// Five entries for "k" at even positions 0 to 8, mixed with a second repeated key and two single
// ones, shrink nine entries to four. The values must join in table order.
TEST_F(TableTest, CompressMergesLongRunsInTableOrder) {
    kiv_table_t *t = table({{"k", "1"},
                            {"z", "z1"},
                            {"K", "2"},
                            {"m", "m"},
                            {"k", "3"},
                            {"Z", "z2"},
                            {"k", "4"},
                            {"a", "a"},
                            {"K", "5"}});
    kiv_table_compress(t, KIV_OVERLAP_TABLES_MERGE);
    EXPECT_EQ(entries_of(t), (Entries{{"k", "1, 2, 3, 4, 5"}, {"z", "z1, z2"}, {"m", "m"}, {"a", "a"}}));
    expect_index_consistent(t);

    // A lone entry has nothing to merge with and must come through unchanged.
    kiv_table_t *single = table({{"only", "1"}});
    kiv_table_compress(single, KIV_OVERLAP_TABLES_MERGE);
    EXPECT_EQ(entries_of(single), (Entries{{"only", "1"}}));
}

TEST_F(TableTest, OverlapAppendsThenCompresses) {
    struct Case {
        unsigned flags;
        Entries expected;
    } cases[] = {
        {KIV_OVERLAP_TABLES_SET, {{"x", "3"}, {"y", "2"}, {"z", "4"}}},
        {KIV_OVERLAP_TABLES_MERGE, {{"x", "1, 3"}, {"y", "2"}, {"z", "4"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        kiv_table_t *a = table({{"x", "1"}, {"y", "2"}});
        kiv_table_t *b = table({{"X", "3"}, {"z", "4"}});
        // Appending gives x=1, y=2, X=3, z=4. Compressing then folds "X" into "x" at position 0,
        // as "3" or as "1, 3".
        kiv_table_overlap(a, b, c.flags);
        EXPECT_EQ(entries_of(a), c.expected);
        // The second table is only read; its entries must be as before.
        EXPECT_EQ(entries_of(b), (Entries{{"X", "3"}, {"z", "4"}}));
        expect_index_consistent(a);

        // Into an empty table the other's index is taken over as it is.
        kiv_table_t *empty = kiv_table_make(pool, 1);
        kiv_table_overlap(empty, b, c.flags);
        EXPECT_EQ(entries_of(empty), entries_of(b));
        expect_index_consistent(empty);

        kiv_table_t *none = kiv_table_make(pool, 1);
        // Two empty tables leave no entry to index or compress.
        kiv_table_overlap(none, kiv_table_make(pool, 1), c.flags);
        EXPECT_EQ(kiv_is_empty_table(none), 1);
    }
}

TEST_F(TableTest, DoWithoutFilterVisitsEveryEntryInOrder) {
    kiv_table_t *t = table({{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}});
    Recorder all;
    // The terminator is cast because a variadic call has no parameter type to convert to, and the
    // callee has to read a pointer. With no key before it, the filter is off.
    EXPECT_EQ(kiv_table_do(record, &all, t, static_cast<char *>(nullptr)), 1);
    EXPECT_EQ(all.visits, (std::vector<Visit>{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}}));

    Recorder stop;
    stop.stop_at = "2";
    // The result is 0 once a callback has returned 0; the entry that stopped the run is the last
    // one visited.
    EXPECT_EQ(kiv_table_do(record, &stop, t, static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(stop.visits, (std::vector<Visit>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(TableTest, DoStopsOnlyTheCurrentFilterKey) {
    kiv_table_t *t = table({{"a", "1"}, {"b", "2"}, {"A", "3"}, {"B", "4"}, {"c", "5"}});
    Recorder r;
    r.stop_at = "1";
    // "a" stops at its first entry, so A=3 is never visited, yet "b" still gets its full run. The
    // 0 from the first key is not overwritten by the later successes.
    EXPECT_EQ(kiv_table_do(record, &r, t, "a", "b", static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(r.visits, (std::vector<Visit>{{"a", "1"}, {"b", "2"}, {"B", "4"}}));

    Recorder keep;
    // A key given twice is visited twice, and keys that match nothing neither add a visit nor
    // change the result.
    EXPECT_EQ(kiv_table_do(record, &keep, t, "B", "missing", "zz", "b", static_cast<char *>(nullptr)), 1);
    EXPECT_EQ(keep.visits, (std::vector<Visit>{{"b", "2"}, {"B", "4"}, {"b", "2"}, {"B", "4"}}));

    Recorder late;
    late.stop_at = "5";
    // The stop falls on the only entry of "c", so it cuts nothing short, but the result is still 0
    // after "a" has run through.
    EXPECT_EQ(vdo(&late, t, "c", "a", static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(late.visits, (std::vector<Visit>{{"c", "5"}, {"a", "1"}, {"A", "3"}}));
}

TEST_F(TableTest, CopySharesStringsAndCloneCopiesThem) {
    // Room for 8 with 3 entries in use tells the two apart: the copy keeps the capacity of 8, the
    // clone is sized to its 3 entries.
    kiv_table_t *t = table({{"a", "1"}, {"b", "2"}, {"A", "3"}}, 8);
    kiv_table_t *copy = kiv_table_copy(pool, t);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->a.elts, t->a.elts);
    EXPECT_EQ(copy->a.nalloc, 8);
    EXPECT_EQ(entries_of(copy), entries_of(t));
    // The copy has its own entry array, but its entries point to the same strings as the source.
    EXPECT_EQ(elts_of(copy)[0].key, elts_of(t)[0].key);
    EXPECT_EQ(copy->index_initialized, t->index_initialized);
    expect_index_consistent(copy);

    kiv_table_t *clone = kiv_table_clone(pool, t);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->a.nalloc, 3);
    EXPECT_EQ(entries_of(clone), entries_of(t));
    EXPECT_NE(elts_of(clone)[0].key, elts_of(t)[0].key);
    EXPECT_NE(elts_of(clone)[2].val, elts_of(t)[2].val);
    expect_index_consistent(clone);

    // Removing from the copy shifts entries in the copy's array only; the source must still show
    // all three.
    kiv_table_unset(copy, "a");
    EXPECT_EQ(entries_of(t), (Entries{{"a", "1"}, {"b", "2"}, {"A", "3"}}));
}

// Clearing resets the count and the slot bits but keeps the same entry array for later additions.
TEST_F(TableTest, ClearKeepsStorage) {
    kiv_table_t *t = table({{"a", "1"}, {"b", "2"}});
    char *storage = t->a.elts;
    kiv_table_clear(t);
    EXPECT_EQ(kiv_is_empty_table(t), 1);
    EXPECT_EQ(t->index_initialized, 0u);
    EXPECT_EQ(t->a.elts, storage);
    EXPECT_EQ(kiv_table_get(t, "a"), nullptr);
    // "b" sat at index 1 before and now goes to 0, so its old slot bounds must not be used again.
    kiv_table_add(t, "b", "3");
    EXPECT_STREQ(kiv_table_get(t, "b"), "3");
}

// Both tables are strung together with no duplicates removed: "a" and "A" both stay. As the
// overlay's entries come first, a lookup finds its value and getm lists it first.
TEST_F(TableTest, OverlayPutsTheOverlayFirst) {
    kiv_table_t *over = table({{"a", "o1"}, {"b", "o2"}});
    kiv_table_t *base = table({{"A", "b1"}, {"c", "b2"}});
    kiv_table_t *res = kiv_table_overlay(pool, over, base);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->a.pool, pool);
    EXPECT_EQ(entries_of(res), (Entries{{"a", "o1"}, {"b", "o2"}, {"A", "b1"}, {"c", "b2"}}));
    EXPECT_STREQ(kiv_table_getm(pool, res, "a"), "o1,b1");
    expect_index_consistent(res);
}

// With an empty base the result used to share the overlay's entries: an
// unset in the result shifted them under the overlay, whose own count and
// index still described the old layout.
TEST_F(TableTest, OverlayWithAnEmptyBaseHasStorageOfItsOwn) {
    kiv_table_t *over = table({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    kiv_table_t *res = kiv_table_overlay(pool, over, kiv_table_make(pool, 1));
    ASSERT_NE(res, nullptr);
    EXPECT_NE(res->a.elts, over->a.elts);
    EXPECT_EQ(entries_of(res), entries_of(over));

    // The unset shifts "b" and "c" down by one in the result, which would show in the overlay if
    // the two shared an array.
    kiv_table_unset(res, "a");
    kiv_table_set(res, "b", "changed");
    kiv_table_compress(res, KIV_OVERLAP_TABLES_SET);
    EXPECT_EQ(entries_of(res), (Entries{{"b", "changed"}, {"c", "3"}}));
    EXPECT_EQ(entries_of(over), (Entries{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_STREQ(kiv_table_get(over, "a"), "1");
    EXPECT_STREQ(kiv_table_get(over, "c"), "3");
    expect_index_consistent(over);

    // The same check the other way round: a removal in the overlay must not reach the result.
    kiv_table_unset(over, "c");
    EXPECT_STREQ(kiv_table_get(res, "c"), "3");

    kiv_table_t *both_empty = kiv_table_overlay(pool, kiv_table_make(pool, 1), kiv_table_make(pool, 1));
    ASSERT_NE(both_empty, nullptr);
    EXPECT_EQ(kiv_is_empty_table(both_empty), 1);
    // A result built from nothing must still be a working table that accepts entries.
    kiv_table_add(both_empty, "x", "y");
    EXPECT_STREQ(kiv_table_get(both_empty, "X"), "y");
}

// The model: a vector of pairs searched linearly, with the semantics of each
// operation written out the plain way.
class Model {
public:
    Entries entries;

    // The pointer refers into entries and holds only until the next change to them.
    const Entry *first(const std::string &key) const {
        for (const Entry &e : entries) {
            if (same_key(e.key, key)) {
                return &e;
            }
        }
        return nullptr;
    }
    // The flag tells a missing key from a key whose value is empty, as both give an empty string.
    // It also decides whether a comma is due.
    std::string getm(const std::string &key, bool *found) const {
        std::string out;
        *found = false;
        for (const Entry &e : entries) {
            if (same_key(e.key, key)) {
                out += (*found ? "," : "") + e.val;
                *found = true;
            }
        }
        return out;
    }
    void add(const std::string &k, const std::string &v) { entries.push_back({k, v}); }
    // Rebuilds the list: the first match keeps its key and position and takes the new value, later
    // matches are dropped, and a key not found goes to the end.
    void set(const std::string &k, const std::string &v) {
        Entries out;
        bool done = false;
        for (Entry &e : entries) {
            if (!same_key(e.key, k)) {
                out.push_back(e);
            } else if (!done) {
                out.push_back({e.key, v});
                done = true;
            }
        }
        if (!done) {
            out.push_back({k, v});
        }
        entries = out;
    }
    void unset(const std::string &k) {
        std::erase_if(entries, [&](const Entry &e) { return same_key(e.key, k); });
    }
    // Returns at the first match, so later duplicates keep their values.
    void merge(const std::string &k, const std::string &v) {
        for (Entry &e : entries) {
            if (same_key(e.key, k)) {
                e.val += ", " + v;
                return;
            }
        }
        entries.push_back({k, v});
    }
    // out collects one entry for each key, at the place of its first occurrence. a=1, b=2, A=3
    // becomes a="1, 3", b=2 when merging and a=3, b=2 otherwise.
    void compress(bool merge_values) {
        Entries out;
        for (const Entry &e : entries) {
            // Points into out, which may move when it grows; the push below happens only when this
            // is null.
            Entry *seen = nullptr;
            for (Entry &o : out) {
                if (same_key(o.key, e.key)) {
                    seen = &o;
                    break;
                }
            }
            if (seen == nullptr) {
                out.push_back(e);
            } else if (merge_values) {
                seen->val += ", " + e.val;
            } else {
                seen->val = e.val;
            }
        }
        entries = out;
    }
};

TEST_F(TableTest, RandomisedOperationsAgreeWithALinearScan) {
    // Chosen to collide: "Accept" and "Accept-Encoding" share a checksum, the run from "A" to
    // "Abcde" varies the length around four bytes, and "a@" and "A`" agree in slot and checksum
    // without being equal.
    const std::vector<std::string> keys = {
        "Accept",
        "Accept-Encoding",
        "Age",
        "Host",
        "host-x",
        "",
        "A",
        "Ab",
        "Abc",
        "Abcd",
        "Abcde",
        "Content-Type",
        "Content-Length",
        "Cookie",
        "a@",
        "A`",
        "\xe9t\xe9",
        "\xc9t\xc9",
        "X-Forwarded-For",
    };
    // A fixed seed with plain remainders, not library distributions, repeats the same steps on
    // each run, so a reported step number can be reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto variant = [&](const std::string &k) {
        std::string s = k;
        for (char &ch : s) {
            if (std::isalpha(static_cast<unsigned char>(ch)) && (rng() & 1)) {
                // Flipping bit 0x20 switches the case of an ASCII letter. Other characters are
                // left out, since '@' would turn into '`' and make a different key.
                ch = static_cast<char>(ch ^ 0x20);
            }
        }
        return s;
    };
    // Strings handed to the n forms must outlive the table.
    std::deque<std::string> keep;
    int counter = 0;

    kiv_table_t *t = kiv_table_make(pool, 2);
    Model m;
    for (int step = 0; step < 4000; ++step) {
        const std::string key = variant(keys[pick(keys.size())]);
        // Each value is used once, so a lookup that returns the wrong duplicate cannot pass
        // unnoticed.
        const std::string val = "v" + std::to_string(counter++);
        // The thresholds below are running totals out of 100: add takes 0 to 24, addn 25 to 34,
        // and so on. Clearing gets one in a hundred, which leaves the table time to fill.
        const size_t op = pick(100);
        std::string what;
        if (op < 25) {
            what = "add";
            kiv_table_add(t, key.c_str(), val.c_str());
            m.add(key, val);
        } else if (op < 35) {
            what = "addn";
            const std::string &k = keep.emplace_back(key);
            const std::string &v = keep.emplace_back(val);
            kiv_table_addn(t, k.c_str(), v.c_str());
            m.add(key, val);
        } else if (op < 50) {
            what = "set";
            kiv_table_set(t, key.c_str(), val.c_str());
            m.set(key, val);
        } else if (op < 55) {
            what = "setn";
            const std::string &k = keep.emplace_back(key);
            const std::string &v = keep.emplace_back(val);
            kiv_table_setn(t, k.c_str(), v.c_str());
            m.set(key, val);
        } else if (op < 68) {
            what = "unset";
            kiv_table_unset(t, key.c_str());
            m.unset(key);
        } else if (op < 78) {
            what = "merge";
            kiv_table_merge(t, key.c_str(), val.c_str());
            m.merge(key, val);
        } else if (op < 81) {
            what = "compress set";
            kiv_table_compress(t, KIV_OVERLAP_TABLES_SET);
            m.compress(false);
        } else if (op < 84) {
            what = "compress merge";
            kiv_table_compress(t, KIV_OVERLAP_TABLES_MERGE);
            m.compress(true);
        } else if (op < 90) {
            what = "overlap";
            const bool merge_values = rng() & 1;
            kiv_table_t *b = kiv_table_make(pool, 1);
            // Zero to three entries. Even with none, the model still compresses, so the overlap
            // must fold the table's own duplicates too.
            const size_t n = pick(4);
            for (size_t i = 0; i < n; ++i) {
                const std::string bk = variant(keys[pick(keys.size())]);
                const std::string bv = "b" + std::to_string(counter++);
                kiv_table_add(b, bk.c_str(), bv.c_str());
                m.add(bk, bv);
            }
            kiv_table_overlap(t, b, merge_values ? KIV_OVERLAP_TABLES_MERGE : KIV_OVERLAP_TABLES_SET);
            m.compress(merge_values);
        } else if (op < 93) {
            what = "copy";
            // Later steps run on the new table while the model stays the same, so a fault in the
            // copied index would show up then.
            t = kiv_table_copy(pool, t);
        } else if (op < 95) {
            what = "clone";
            t = kiv_table_clone(pool, t);
        } else if (op < 97) {
            what = "overlay";
            kiv_table_t *base = kiv_table_make(pool, 1);
            // The running table is the overlay and the base is empty, so contents and order must
            // not change.
            t = kiv_table_overlay(pool, t, base);
        } else if (op < 98) {
            what = "clear";
            kiv_table_clear(t);
            m.entries.clear();
        } else {
            what = "overlay onto a fresh entry";
            kiv_table_t *over = kiv_table_make(pool, 1);
            kiv_table_add(over, key.c_str(), val.c_str());
            // Here the running table is the base: the new entry goes in front, and older entries
            // with the same key stay behind it.
            m.entries.insert(m.entries.begin(), Entry{key, val});
            t = kiv_table_overlay(pool, over, t);
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what + " " + key);
        // Fatal, because once table and model differ, the steps that follow would only report the
        // same fault again.
        ASSERT_EQ(entries_of(t), m.entries);
        // The helper's own ASSERTs return from the helper alone; this wrapper makes them end the
        // test.
        ASSERT_NO_FATAL_FAILURE(expect_index_consistent(t));
        for (const std::string &k : keys) {
            // Each key is looked up as listed, in random case, and one character longer; the last
            // is normally absent and may differ only beyond the checksum's four bytes.
            for (const std::string &probe : {k, variant(k), k + "x"}) {
                const Entry *e = m.first(probe);
                const char *got = kiv_table_get(t, probe.c_str());
                if (e == nullptr) {
                    ASSERT_EQ(got, nullptr) << probe;
                } else {
                    ASSERT_NE(got, nullptr) << probe;
                    ASSERT_EQ(std::string(got), e->val) << probe;
                }
            }
        }
        if (step % 50 == 0) {
            for (const std::string &k : keys) {
                bool found = false;
                const std::string expected = m.getm(k, &found);
                const char *got = kiv_table_getm(pool, t, k.c_str());
                // Null must come back exactly when no entry has the key; an empty string would not
                // do.
                ASSERT_EQ(got != nullptr, found) << k;
                if (found) {
                    ASSERT_EQ(std::string(got), expected) << k;
                }
            }
        }
    }
}

}  // namespace
