// Tags and tag lists: the fetch rules as a table over one small list, the
// update and merge rules on the cases that differ (same name of another
// type, a value set again unchanged, tags appended earlier in one merge),
// argument checks that must leave everything untouched, a seeded model test
// of adding, fetching and merging against a plain reference, and an
// allocation-failure sweep. Every test runs on its own hook-mode pool and
// ends with the pool's bytesInUse back where it started.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tavi.h"
#include "test_rng.h"

namespace {

using TAVI::MemPool;
using TAVI::Metadata;
using TAVI::TagNode;

// dump() prints a tag's type as its number, so in the expected strings "TITLE/4=a" is a kIcy tag
// and "TITLE/5=b" a kIce one.
const TAVI_TAGTYPE kIcy = TAVI_TAGTYPE_ICY;
const TAVI_TAGTYPE kIce = TAVI_TAGTYPE_ICE;
const TAVI_TAGDATATYPE kText = TAVI_TAGDATATYPE_STRING;
// Used wherever a case needs a data type other than text: a new kBinary value takes exactly its
// own size in the pool, while a new kText value takes one byte more.
const TAVI_TAGDATATYPE kBinary = static_cast<TAVI_TAGDATATYPE>(1);

// Fails allocation number gFailAt (counted from 1) that reaches the hook;
// 0 fails none.
int gAllocCalls = 0;
// Compared with the running count on each call, so exactly one allocation fails and those after it
// succeed again.
int gFailAt = 0;
// The count goes up before the comparison, so the first call is number 1 and a gFailAt of 0
// matches nothing. Refused calls are counted too, which lets a test tell from gAllocCalls alone
// whether its failure was reached.
void* countingAlloc(unsigned int size, unsigned int flags) {
    if (++gAllocCalls == gFailAt) return nullptr;
    return TAVI::Memory_DefaultMalloc(size, flags);
}

// Points the library's global state at a private pool for the length of one test. The list is held
// by value, so a test that only uses `list` needs no clean-up of its own, while lists from
// Metadata::create must be released by the test or TearDown sees their bytes.
class MetadataTest : public ::testing::Test {
protected:
    // The counters are file-level and keep their values from the test before, so they are cleared
    // here. The pool has to be reachable through gGlobal before the first add, since that is how
    // the library finds it.
    void SetUp() override {
        saved = TAVI::gGlobal;
        globals.host = nullptr;
        globals.memPool = &pool;
        TAVI::gGlobal = &globals;
        gAllocCalls = 0;
        gFailAt = 0;
        pool.allocHook = countingAlloc;
    }
    // The tags go back first, because the byte check counts them as well. The earlier global
    // pointer is put back last, once nothing more is returned to this pool.
    void TearDown() override {
        EXPECT_EQ(RESULT_OK, list.releaseTags());
        EXPECT_EQ(0, pool.bytesInUse) << "tags or lists were not given back";
        TAVI::gGlobal = saved;
    }

    // Adds to the fixture's list unless a target is given. The value goes in by pointer and
    // length, so strings with zero bytes inside arrive whole. The defaults make a plain,
    // non-unique ICY text tag.
    TAVI_RESULT add(const char* name, const std::string& value, TAVI_TAGTYPE type = kIcy, bool unique = false,
                    TAVI_TAGDATATYPE dataType = kText, Metadata* target = nullptr) {
        return (target ? target : &list)
            ->addTag(type, name, value.data(), static_cast<int>(value.size()), dataType, unique);
    }
    // Builds the string from the length and not up to a terminator, since values can hold zero
    // bytes and a refreshed value has no terminator at all.
    static std::string valueOf(const TAVI_TAG& tag) {
        return std::string(static_cast<const char*>(tag.value), tag.valueLength);
    }
    // Walks the nodes directly instead of calling getTag, because a fetch clears the tag's updated
    // mark and would disturb what the test checks next.
    static std::vector<std::string> dump(Metadata& l) {
        std::vector<std::string> out;
        // The list is a ring with the list object itself as its head, so the walk ends on coming
        // back to it, and an empty list yields no strings at all.
        for (TAVI::LinkedListNode* n = l.next; n != &l; n = n->next) {
            TagNode* t = static_cast<TagNode*>(n);
            out.push_back(std::string(t->name) + "/" + std::to_string(t->type) + "=" +
                          std::string(static_cast<const char*>(t->value), t->valueLength));
        }
        return out;
    }
    // Both results start at -1, a number no list can have, so a count that was never written shows
    // as a failure and not as an empty list.
    int count(Metadata& l, int* updated = nullptr) {
        int all = -1;
        int changed = -1;
        EXPECT_EQ(RESULT_OK, l.getNumTags(&all, &changed));
        if (updated) *updated = changed;
        return all;
    }

    MemPool pool;
    EngineGlobals globals;
    EngineGlobals* saved = nullptr;
    Metadata list;
};

TEST_F(MetadataTest, EmptyListHasNothingToHandOut) {
    int all = -1;
    int changed = -1;
    EXPECT_EQ(RESULT_OK, list.getNumTags(&all, &changed));
    EXPECT_EQ(0, all);
    EXPECT_EQ(0, changed);
    // Either count may be left out, so a caller can ask for one of them or neither.
    EXPECT_EQ(RESULT_OK, list.getNumTags(nullptr, nullptr));
    const char* names[] = {nullptr, "TITLE", ""};
    for (const char* name : names)
        for (int index : {-1, 0, 1}) {
            // Nine fetches in all: no name, a real name and an empty name, each as next-updated
            // (-1), first and second.
            TAVI_TAG tag;
            // A known pattern in every byte shows whether a failed fetch wrote to the record: an
            // untouched four-byte length reads back as 0xA5A5A5A5.
            memset(&tag, 0xA5, sizeof(tag));
            EXPECT_EQ(RESULT_TAG_NOT_FOUND, list.getTag(name, index, &tag)) << (name ? name : "(null)") << index;
            EXPECT_EQ(0xA5A5A5A5u, tag.valueLength) << "record touched";
        }
}

// One list, many fetches: position among tags of one name, position in the
// list, exact case-sensitive names, and the next-updated rule.
TEST_F(MetadataTest, FetchByNameAndIndex) {
    // The list becomes TITLE, ARTIST, TITLE, title. The second TITLE is third in the list but has
    // index 1 under its own name, so the two ways of counting give different answers.
    ASSERT_EQ(RESULT_OK, add("TITLE", "one"));
    ASSERT_EQ(RESULT_OK, add("ARTIST", "band", kIce));
    ASSERT_EQ(RESULT_OK, add("TITLE", "two"));
    ASSERT_EQ(RESULT_OK, add("title", "lower"));
    ASSERT_EQ(4, count(list));

    // A null value marks a row that must find nothing, and there the record must still hold the
    // zeros it was given.
    struct Case {
        const char* name;
        int index;
        TAVI_RESULT result;
        const char* value;
    } cases[] = {
        {"TITLE", 0, RESULT_OK, "one"},
        {"TITLE", 1, RESULT_OK, "two"},
        {"TITLE", 2, RESULT_TAG_NOT_FOUND, nullptr},
        {"title", 0, RESULT_OK, "lower"},
        {"title", 1, RESULT_TAG_NOT_FOUND, nullptr},
        {"Title", 0, RESULT_TAG_NOT_FOUND, nullptr},
        {"TITL", 0, RESULT_TAG_NOT_FOUND, nullptr},
        {"TITLES", 0, RESULT_TAG_NOT_FOUND, nullptr},
        {nullptr, 0, RESULT_OK, "one"},
        {nullptr, 1, RESULT_OK, "band"},
        {nullptr, 3, RESULT_OK, "lower"},
        {nullptr, 4, RESULT_TAG_NOT_FOUND, nullptr},
    };
    // With a name, only tags of that name are counted: ("TITLE", 1) passes over ARTIST and gives
    // "two". Without one, every tag counts, so (null, 1) gives "band". "TITL" and "TITLES" show
    // that neither a prefix nor a longer name matches.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " #" + std::to_string(c.index));
        TAVI_TAG tag;
        memset(&tag, 0, sizeof(tag));
        ASSERT_EQ(c.result, list.getTag(c.name, c.index, &tag));
        if (c.value) EXPECT_EQ(c.value, valueOf(tag));
        else EXPECT_EQ(nullptr, tag.value);
    }
    // Every tag above was fetched by position: none is updated any more.
    int changed = -1;
    // The rows reach all four tags at least once, and the rows that fail clear nothing.
    EXPECT_EQ(4, count(list, &changed));
    EXPECT_EQ(0, changed);
    TAVI_TAG tag;
    EXPECT_EQ(RESULT_TAG_NOT_FOUND, list.getTag(nullptr, -1, &tag));

    // The record carries the tag's own pointers and fields.
    ASSERT_EQ(RESULT_OK, list.getTag("ARTIST", 0, &tag));
    EXPECT_EQ(kIce, tag.type);
    EXPECT_EQ(kText, tag.dataType);
    EXPECT_STREQ("ARTIST", tag.name);
    TagNode* second = static_cast<TagNode*>(list.next->next);
    // Both sides are pointers, so this compares addresses and not text: the record points into the
    // tag. It therefore must not be used after the tag is refreshed or released.
    EXPECT_EQ(second->name, tag.name);
    EXPECT_EQ(second->value, tag.value);
    // The mark was cleared by the earlier fetch in the table, and the record reports the state
    // found at this fetch.
    EXPECT_EQ(0, tag.updated);
}

// Index -1 means the next tag whose updated mark is set. The fetch reports the mark as it was and
// then clears it, so a second request finds nothing until the tag is set again.
TEST_F(MetadataTest, NextUpdatedTagIsHandedOutOncePerChange) {
    ASSERT_EQ(RESULT_OK, add("TITLE", "first song", kIcy, true));
    ASSERT_EQ(RESULT_OK, add("ARTIST", "band", kIcy, true));
    TAVI_TAG tag;
    // By name: the ARTIST tag stays updated while TITLE is fetched.
    ASSERT_EQ(RESULT_OK, list.getTag("TITLE", -1, &tag));
    // The record says 1 although the tag's own mark is already cleared by now, as the failing
    // fetch below shows.
    EXPECT_EQ(1, tag.updated);
    EXPECT_EQ("first song", valueOf(tag));
    EXPECT_EQ(RESULT_TAG_NOT_FOUND, list.getTag("TITLE", -1, &tag));
    ASSERT_EQ(RESULT_OK, list.getTag(nullptr, -1, &tag));
    EXPECT_STREQ("ARTIST", tag.name);
    EXPECT_EQ(RESULT_TAG_NOT_FOUND, list.getTag(nullptr, -1, &tag));

    // A fetch by position does not need the mark: it finds the tag again and reports 0.
    ASSERT_EQ(RESULT_OK, list.getTag("TITLE", 0, &tag));
    EXPECT_EQ(0, tag.updated);

    // Set again to the same value: updated again, the storage kept.
    const void* stored = tag.value;
    // The value has the same text and length as the stored one, so the same memory is kept, but
    // the add still counts as a change.
    ASSERT_EQ(RESULT_OK, add("TITLE", "first song", kIcy, true));
    ASSERT_EQ(RESULT_OK, list.getTag(nullptr, -1, &tag));
    EXPECT_STREQ("TITLE", tag.name);
    EXPECT_EQ(1, tag.updated);
    EXPECT_EQ(stored, tag.value);

    ASSERT_EQ(RESULT_OK, add("TITLE", "second song", kIcy, true));
    ASSERT_EQ(RESULT_OK, list.getTag(nullptr, -1, &tag));
    EXPECT_EQ("second song", valueOf(tag));
    // Five adds were made, yet two tags exist, because each repeat met a tag of the same name and
    // type.
    EXPECT_EQ(2, count(list));
}

// Which calls append and which refresh: the name and type decide for a
// unique add, nothing does for a plain one.
TEST_F(MetadataTest, UniqueAddsRefreshByNameAndType) {
    // One addTag call; the steps of a case run in order on one list.
    struct Step {
        const char* name;
        TAVI_TAGTYPE type;
        const char* value;
        bool unique;
    };
    // The expected strings give order as well as content. In "unique refreshes the first of two"
    // the list holds a, b and the unique c replaces a in place, giving c, b and not a, c or a, b,
    // c.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    } cases[] = {
        {"plain twice", {{"TITLE", kIcy, "a", false}, {"TITLE", kIcy, "b", false}}, {"TITLE/4=a", "TITLE/4=b"}},
        {"unique twice", {{"TITLE", kIcy, "a", true}, {"TITLE", kIcy, "b", true}}, {"TITLE/4=b"}},
        {"unique, other type", {{"TITLE", kIcy, "a", true}, {"TITLE", kIce, "b", true}}, {"TITLE/4=a", "TITLE/5=b"}},
        {"unique, other case", {{"TITLE", kIcy, "a", true}, {"Title", kIcy, "b", true}}, {"TITLE/4=a", "Title/4=b"}},
        {"unique refreshes the first of two",
         {{"TITLE", kIcy, "a", false}, {"TITLE", kIcy, "b", false}, {"TITLE", kIcy, "c", true}},
         {"TITLE/4=c", "TITLE/4=b"}},
        {"plain after unique appends", {{"TITLE", kIcy, "a", true}, {"TITLE", kIcy, "b", false}},
         {"TITLE/4=a", "TITLE/4=b"}},
        {"unique to a longer, then an empty value",
         {{"T", kIcy, "ab", true}, {"T", kIcy, "abcdef", true}, {"T", kIcy, "", true}}, {"T/4="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each step must succeed before the next, since a later step's result depends on what the
        // earlier ones left in the list.
        for (const Step& s : c.steps) ASSERT_EQ(RESULT_OK, add(s.name, s.value, s.type, s.unique));
        EXPECT_EQ(c.expected, dump(list));
        // All cases share the fixture's list and mostly the same names, so a tag left over would
        // be refreshed by the next case and change its result.
        ASSERT_EQ(RESULT_OK, list.releaseTags());
        EXPECT_EQ(0, count(list));
        EXPECT_EQ(0, pool.bytesInUse);
    }
}

// A refresh changes the value and sets unique, but the data type given with it is ignored: the tag
// stays binary though text was passed.
TEST_F(MetadataTest, RefreshKeepsDataTypeAndMarksUnique) {
    ASSERT_EQ(RESULT_OK, add("COVER", std::string("\x01\x02", 2), kIcy, false, kBinary));
    // The pointer stays good over the refresh, because the node is kept and only its value is
    // replaced.
    TagNode* tag = static_cast<TagNode*>(list.next);
    EXPECT_FALSE(tag->unique);
    ASSERT_EQ(RESULT_OK, add("COVER", "text now", kIcy, true, kText));
    EXPECT_EQ(1, count(list));
    EXPECT_TRUE(tag->unique);
    EXPECT_EQ(kBinary, tag->dataType);
}

// A new text value is stored with a terminator; a value set again is stored
// at exactly its size, whatever the data type.
TEST_F(MetadataTest, TextValuesAreTerminatedOnCreationOnly) {
    // firstStorage is the pool size of the first value: "hello" needs 5 + 1 = 6 bytes as text and
    // the empty text 0 + 1 = 1, while three binary bytes take 3.
    struct Case {
        TAVI_TAGDATATYPE dataType;
        std::string first;
        std::string second;
        int firstStorage;
    } cases[] = {
        {kText, "hello", "hi", 6},
        {kText, "", "longer value", 1},
        {kBinary, std::string("\0\x01\x02", 3), "xy", 3},
        {TAVI_TAGDATATYPE_CDTOC, std::string(1204, '\x07'), std::string(1204, '\x08'), 1204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstStorage);
        // The list is empty here, so this add creates the tag; the one further down has the same
        // name and type and takes the refresh path on the same node.
        ASSERT_EQ(RESULT_OK, add("T", c.first, kIcy, true, c.dataType));
        TagNode* tag = static_cast<TagNode*>(list.next);
        EXPECT_EQ(c.first.size(), tag->valueLength);
        // The pool's own size for the block is compared, which shows the extra terminator byte
        // that valueLength leaves out.
        EXPECT_EQ(c.firstStorage, pool.getSize(tag->value, __FILE__, __LINE__));
        EXPECT_EQ(0, memcmp(tag->value, c.first.data(), c.first.size()));
        if (c.dataType == kText) {
            EXPECT_EQ('\0', static_cast<char*>(tag->value)[c.first.size()]);
        }
        // Refreshing "hello" with "hi" leaves a two-byte block with no terminator, so code that
        // reads a value must go by valueLength even when the type is text.
        ASSERT_EQ(RESULT_OK, add("T", c.second, kIcy, true, c.dataType));
        EXPECT_EQ(c.second.size(), tag->valueLength);
        EXPECT_EQ(static_cast<int>(c.second.size()), pool.getSize(tag->value, __FILE__, __LINE__));
        EXPECT_EQ(0, memcmp(tag->value, c.second.data(), c.second.size()));
        // Without this the next row's first add would find "T" with the same type and refresh it,
        // and its creation size would never be seen.
        ASSERT_EQ(RESULT_OK, list.releaseTags());
    }
}

// The source lies inside the block being replaced: four bytes from offset 2 of "abcdefgh" are
// "cdef". An update that gave up the old block before copying would read freed memory.
TEST_F(MetadataTest, UpdateMayTakeItsValueFromTheStoredOne) {
    ASSERT_EQ(RESULT_OK, add("T", "abcdefgh"));
    TagNode* tag = static_cast<TagNode*>(list.next);
    ASSERT_EQ(RESULT_OK, tag->update(static_cast<char*>(tag->value) + 2, 4));
    EXPECT_EQ("cdef", std::string(static_cast<char*>(tag->value), tag->valueLength));
}

// A merge matches a unique tag by name alone, where addTag also needs the same type. A match takes
// over the value and the incoming tag is dropped; otherwise the node itself moves across.
TEST_F(MetadataTest, MergeMovesTagsAndRefreshesUniqueNamesOfAnyType) {
    Metadata* other = nullptr;
    ASSERT_EQ(RESULT_OK, Metadata::create(&other));
    ASSERT_EQ(RESULT_OK, add("ARTIST", "old", kIcy, false, kText));
    ASSERT_EQ(RESULT_OK, add("GENRE", "rock", kIcy));
    // Read both so the merge's effect on `updated` shows.
    TAVI_TAG tag;
    // New tags start out updated, so without these two fetches a mark set by the merge could not
    // be told from one left by the adds.
    ASSERT_EQ(RESULT_OK, list.getTag(nullptr, 0, &tag));
    ASSERT_EQ(RESULT_OK, list.getTag(nullptr, 1, &tag));

    ASSERT_EQ(RESULT_OK, add("ARTIST", "new", kIce, true, kBinary, other));  // meets ARTIST/4: refreshes it
    ASSERT_EQ(RESULT_OK, add("GENRE", "jazz", kIce, false, kText, other));   // plain: appended
    ASSERT_EQ(RESULT_OK, add("URL", "a", kIcy, false, kText, other));        // appended, then
    // The other type keeps this add from refreshing URL/4 inside `other`, so both URL tags are
    // there when the merge begins. The merge ignores the type, so "b" lands in the tag that
    // arrived with "a".
    ASSERT_EQ(RESULT_OK, add("URL", "b", kIce, true, kText, other));         // refreshes the tag moved just before
    ASSERT_EQ(RESULT_OK, add("NAME", "n", kIcy, true, kText, other));        // unique, no match: appended
    ASSERT_EQ(RESULT_OK, other->getTag("GENRE", 0, &tag));                  // moved with updated cleared
    // Taken once both lists are full, so the only bytes that can disappear are those the merge
    // gives up.
    const int before = pool.bytesInUse;

    ASSERT_EQ(RESULT_OK, list.add(other));
    EXPECT_EQ(0, count(*other));
    EXPECT_TRUE(other->isEmpty());
    EXPECT_EQ((std::vector<std::string>{"ARTIST/4=new", "GENRE/4=rock", "GENRE/5=jazz", "URL/4=b", "NAME/4=n"}),
              dump(list));
    TagNode* artist = static_cast<TagNode*>(list.next);
    // The incoming tag was binary and unique, but a merge refresh carries over its value only: the
    // type, data type and unique flag of the old tag stay.
    EXPECT_EQ(kText, artist->dataType);
    EXPECT_FALSE(artist->unique);
    EXPECT_TRUE(artist->updated);
    // GENRE/4 was read earlier and the merge did not touch it; GENRE/5 was read in `other`, and
    // moving a tag does not mark it again.
    EXPECT_FALSE(static_cast<TagNode*>(list.next->next)->updated);
    EXPECT_FALSE(static_cast<TagNode*>(list.next->next->next)->updated);
    // The ring's prev link from the head leads to the last tag, NAME, which moved over with its
    // unique flag.
    EXPECT_TRUE(static_cast<TagNode*>(list.prev)->unique);
    // Two moved tags were dropped: fewer bytes than before, none leaked
    // (the fixture checks the rest at the end).
    EXPECT_LT(pool.bytesInUse, before);

    // The emptied list still works and is the caller's to free.
    ASSERT_EQ(RESULT_OK, add("X", "y", kIcy, false, kText, other));
    ASSERT_EQ(RESULT_OK, list.add(other));
    EXPECT_EQ(6, count(list));
    // Unlike the fixture's list, this one was allocated from the pool, so release must free the
    // list object as well as its tags.
    ASSERT_EQ(RESULT_OK, other->release());
}

TEST_F(MetadataTest, ReleaseFreesEveryTagAndTheList) {
    Metadata* created = nullptr;
    ASSERT_EQ(RESULT_OK, Metadata::create(&created));
    EXPECT_GT(pool.bytesInUse, 0);
    // The lengths run 0, 10, 20, 30, 40 under two names. The adds are plain, so repeated names
    // still make five tags.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(RESULT_OK, add(i % 2 ? "A" : "B", std::string(i * 10, 'v'), kIcy, false, kText, created));
    EXPECT_EQ(5, count(*created));
    // The pointer is dead after this call, as release frees the object it is called on.
    ASSERT_EQ(RESULT_OK, created->release());
    EXPECT_EQ(0, pool.bytesInUse);

    // A list held by value gives its tags back and stays usable.
    ASSERT_EQ(RESULT_OK, add("A", "1"));
    ASSERT_EQ(RESULT_OK, add("B", "2"));
    // releaseTags frees the tags alone. That is what a list held by value needs, since its own
    // memory never came from the pool.
    ASSERT_EQ(RESULT_OK, list.releaseTags());
    EXPECT_EQ(0, pool.bytesInUse);
    EXPECT_TRUE(list.isEmpty());
    ASSERT_EQ(RESULT_OK, add("C", "3"));
    EXPECT_EQ(1, count(list));
}

// A caller may build a node and hand it over. The list owns it once addTag succeeds; after a
// refusal the caller still has it, which is why the same node can be named and added further down.
TEST_F(MetadataTest, AppendingBuiltNodes) {
    // The node's memory must come from the pool, because the list gives it back there when its
    // tags are released.
    void* memory = TAVI_Memory_allocC(sizeof(TagNode), __FILE__, __LINE__);
    ASSERT_NE(nullptr, memory);
    TagNode* node = new (memory) TagNode();
    EXPECT_EQ(RESULT_INVALID_PARAM, list.addTag(node)) << "a node without a name";
    ASSERT_EQ(RESULT_OK, node->init(kIce, "NODE", "v", 1, kBinary));
    ASSERT_EQ(RESULT_OK, add("FIRST", "f"));
    ASSERT_EQ(RESULT_OK, list.addTag(node));
    EXPECT_EQ((std::vector<std::string>{"FIRST/4=f", "NODE/5=v"}), dump(list));
    // Linking a node a second time would break the ring's pointers, so it is refused and the list
    // keeps its two tags.
    EXPECT_EQ(RESULT_INVALID_PARAM, list.addTag(node)) << "already on a list";
    EXPECT_EQ(RESULT_INVALID_PARAM, list.addTag(&list));
    EXPECT_EQ(RESULT_INVALID_PARAM, list.addTag(nullptr));
    EXPECT_EQ(2, count(list));
}

// Bad arguments are refused before anything is written or allocated.
TEST_F(MetadataTest, BadArgumentsChangeNothing) {
    ASSERT_EQ(RESULT_OK, add("TITLE", "kept", kIcy, true));
    TagNode* tag = static_cast<TagNode*>(list.next);
    const int bytes = pool.bytesInUse;
    // The byte count alone would miss an allocation that was made and given back, so the number of
    // calls is compared too.
    const int calls = gAllocCalls;
    const char text[] = "x";
    // Existing and new names are both used, so the checks are seen to come ahead of the search for
    // a match.
    struct Case {
        const char* what;
        const char* name;
        const void* value;
        int size;
    } cases[] = {
        {"negative size", "TITLE", text, -1},
        {"most negative size", "NEW", text, -2147483647 - 1},
        {"null name", nullptr, text, 1},
        {"null value with a size", "TITLE", nullptr, 4},
        {"null value with a size, new name", "NEW", nullptr, 4},
    };
    for (const Case& c : cases)
        for (bool unique : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (unique ? ", unique" : ""));
            EXPECT_EQ(RESULT_INVALID_PARAM, list.addTag(kIcy, c.name, c.value, c.size, kText, unique));
            // update takes no name, so the null-name row has nothing wrong to pass to it and is
            // left out.
            if (c.name) {
                EXPECT_EQ(RESULT_INVALID_PARAM, tag->update(c.value, c.size));
            }
            EXPECT_EQ(1, count(list));
            EXPECT_EQ(bytes, pool.bytesInUse);
            EXPECT_EQ("kept", std::string(static_cast<char*>(tag->value), tag->valueLength));
        }
    EXPECT_EQ(calls, gAllocCalls);

    // A node refused by init is left as it was.
    TagNode node;
    EXPECT_EQ(RESULT_INVALID_PARAM, node.init(kIce, nullptr, text, 1, kText));
    EXPECT_EQ(RESULT_INVALID_PARAM, node.init(kIce, "N", text, -5, kText));
    EXPECT_EQ(RESULT_INVALID_PARAM, node.init(kIce, "N", nullptr, 2, kText));
    EXPECT_EQ(nullptr, node.name);
    EXPECT_EQ(nullptr, node.value);
    // The type was valid in all three calls, so its staying 0 shows that init checks every
    // argument before it stores the first field.
    EXPECT_EQ(0, node.type);
    EXPECT_EQ(calls, gAllocCalls);

    // An empty value needs no pointer.
    ASSERT_EQ(RESULT_OK, list.addTag(kIcy, "EMPTY", nullptr, 0, kText, false));
    ASSERT_EQ(RESULT_OK, tag->update(nullptr, 0));
    EXPECT_EQ(0u, tag->valueLength);

    TAVI_TAG record;
    EXPECT_EQ(RESULT_INVALID_PARAM, list.getTag("TITLE", 0, nullptr));
    EXPECT_EQ(RESULT_INVALID_PARAM, list.add(nullptr));
    EXPECT_EQ(RESULT_INVALID_PARAM, list.add(&list));
    EXPECT_EQ(RESULT_INVALID_PARAM, Metadata::create(nullptr));
    EXPECT_EQ(2, count(list));
    EXPECT_EQ(RESULT_OK, list.getTag("TITLE", -1, &record)) << "the refused calls did not fetch it";
}

// The reference: tags as plain values, with the rules written the simple way.
struct RefTag {
    int type;
    std::string name;
    std::string value;
    int dataType;
    bool updated;
    bool unique;
};
using RefList = std::vector<RefTag>;

// Only the first tag with the same name and type is refreshed, and its data type is left alone.
void refAdd(RefList& l, int type, const std::string& name, const std::string& value, int dataType, bool unique) {
    if (unique)
        for (RefTag& t : l)
            if (t.type == type && t.name == name) {
                t.value = value;
                t.updated = true;
                t.unique = true;
                return;
            }
    // A new tag counts as updated from the start.
    l.push_back({type, name, value, dataType, true, unique});
}

// `to` grows while `from` is worked through, so a tag appended earlier in the same merge can be
// the match for a later one. The match is used before the next push_back, which may move the
// vector's elements.
void refMerge(RefList& to, RefList& from) {
    for (RefTag& moved : from) {
        RefTag* match = nullptr;
        // A plain tag never looks for a match and is appended even when the name exists.
        if (moved.unique)
            for (RefTag& t : to)
                if (t.name == moved.name) {
                    match = &t;
                    break;
                }
        if (match) {
            match->value = moved.value;
            match->updated = true;
        } else {
            // The whole tag is copied, so its updated mark crosses over as it stood.
            to.push_back(moved);
        }
    }
    from.clear();
}

// -1 when not found.
int refFind(RefList& l, const char* name, int index) {
    // Counts matching tags only. For names TITLE, ARTIST, TITLE, a search for TITLE at index 1
    // passes position 0 at i = 0, skips ARTIST, and returns 2.
    int position = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        if (name && l[i].name != name) continue;
        if (index < 0 ? l[i].updated : position++ == index) return static_cast<int>(i);
    }
    return -1;
}

// Two lists and two reference vectors get the same random steps. Contents are compared when a tag
// is fetched, and both counts after each add, merge and successful fetch.
TEST_F(MetadataTest, ModelOfAddFetchAndMerge) {
    // Few names, two of them equal but for case, make repeats and near misses frequent.
    const char* names[] = {"TITLE", "ARTIST", "title"};
    const std::string values[] = {"", "a", "bb", std::string("a\0b", 3), "a longer title"};
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        // One list is the fixture's by value and the other comes from create, so merges run in
        // both directions between the two kinds.
        Metadata* lists[2] = {&list, nullptr};
        ASSERT_EQ(RESULT_OK, Metadata::create(&lists[1]));
        RefList refs[2];
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int which = rng.below(2);
            Metadata& l = *lists[which];
            RefList& ref = refs[which];
            // Values below 5 add, 5 to 8 fetch, and the rest merge, so lists have time to grow
            // before a merge empties one of them.
            const int op = rng.below(10);
            if (op < 5) {
                const int type = rng.chance(50) ? kIcy : kIce;
                const char* name = names[rng.below(3)];
                const std::string& value = values[rng.below(5)];
                const int dataType = rng.chance(70) ? kText : kBinary;
                const bool unique = rng.chance(60);
                ASSERT_EQ(RESULT_OK, add(name, value, static_cast<TAVI_TAGTYPE>(type), unique,
                                         static_cast<TAVI_TAGDATATYPE>(dataType), &l));
                refAdd(ref, type, name, value, dataType, unique);
            } else if (op < 9) {
                const char* name = rng.chance(30) ? nullptr : names[rng.below(3)];
                const int index = rng.range(-1, 3);
                TAVI_TAG tag;
                memset(&tag, 0, sizeof(tag));
                const int expected = refFind(ref, name, index);
                const TAVI_RESULT r = l.getTag(name, index, &tag);
                if (expected < 0) {
                    ASSERT_EQ(RESULT_TAG_NOT_FOUND, r);
                    // A failed fetch changes nothing, so the count checks at the end of the step
                    // are skipped.
                    continue;
                }
                ASSERT_EQ(RESULT_OK, r);
                RefTag& want = ref[expected];
                EXPECT_EQ(want.name, tag.name);
                EXPECT_EQ(want.type, tag.type);
                EXPECT_EQ(want.dataType, tag.dataType);
                EXPECT_EQ(want.value, valueOf(tag));
                EXPECT_EQ(want.updated ? 1 : 0, tag.updated);
                // Cleared after the comparison, just as the real fetch reports the mark first and
                // then clears it.
                want.updated = false;
            } else {
                ASSERT_EQ(RESULT_OK, l.add(lists[1 - which]));
                refMerge(ref, refs[1 - which]);
            }
            // Both lists are checked every time, since a merge fills one and empties the other.
            for (int k = 0; k < 2; ++k) {
                int updated = 0;
                for (const RefTag& t : refs[k]) updated += t.updated;
                int gotUpdated = -1;
                ASSERT_EQ(static_cast<int>(refs[k].size()), count(*lists[k], &gotUpdated));
                ASSERT_EQ(updated, gotUpdated);
            }
        }
        // The two lists end differently: the created one is freed whole, the fixture's only gives
        // up its tags and starts the next seed empty.
        ASSERT_EQ(RESULT_OK, lists[1]->release());
        ASSERT_EQ(RESULT_OK, list.releaseTags());
        ASSERT_EQ(0, pool.bytesInUse);
    }
}

// Fails each allocation of each operation in turn: every failure is
// reported, leaves the list as the contract says, and leaks nothing.
TEST_F(MetadataTest, EveryFailedAllocationIsReported) {
    struct Case {
        const char* what;
        // Runs the operation on `l`, which holds one unique TITLE/4 "old" tag.
        TAVI_RESULT (*run)(Metadata& l, Metadata& other);
        // Checked as an exact number, so a change that adds or saves an allocation in one of these
        // operations has to change the table.
        int allocations;  // the operation's allocations, each made to fail in turn
        // A refresh that fails loses the old value too, so these rows expect an empty TITLE where
        // the others still expect "old".
        int lossAt;       // the failing allocation that leaves TITLE with no value (0: none)
    } cases[] = {
        {"new tag", [](Metadata& l, Metadata&) { return l.addTag(kIcy, "NEW", "value", 5, kText, false); }, 3, 0},
        {"unique refresh", [](Metadata& l, Metadata&) { return l.addTag(kIcy, "TITLE", "new", 3, kText, true); }, 1,
         1},
        {"unique, other type is a new tag",
         [](Metadata& l, Metadata&) { return l.addTag(kIce, "TITLE", "new", 3, kText, true); }, 3, 0},
        {"merge refresh",
         [](Metadata& l, Metadata& other) {
             // Building this tag takes three allocations, so the merge's value copy is the fourth,
             // which is why lossAt is 4 here.
             TAVI_RESULT r = other.addTag(kIce, "TITLE", "merged", 6, kText, true);
             if (r != RESULT_OK) return r;
             // The merge reports nothing of a failed copy: it shows in the tag.
             r = l.add(&other);
             return r == RESULT_OK && !static_cast<TagNode*>(l.next)->value ? RESULT_OUT_OF_MEMORY : r;
         },
         4, 4},
        {"create",
         [](Metadata&, Metadata&) {
             Metadata* created = nullptr;
             TAVI_RESULT r = Metadata::create(&created);
             if (r == RESULT_OK) return created->release();
             // A failed create must leave the pointer null; if it did not, this other error code
             // makes the caller's out-of-memory check fail.
             return created == nullptr ? r : RESULT_FILE_BAD;
         },
         1, 0},
    };
    for (const Case& c : cases) {
        // Goes on until the operation finishes before reaching the chosen allocation. A new tag
        // makes three, so rounds 1 to 3 fail and round 4 ends the loop with failAt = 3 + 1.
        for (int failAt = 1;; ++failAt) {
            SCOPED_TRACE(std::string(c.what) + ", failing allocation " + std::to_string(failAt));
            Metadata other;
            ASSERT_EQ(RESULT_OK, add("TITLE", "old", kIcy, true));
            const int baseline = pool.bytesInUse;
            const int titleStorage = pool.getSize(static_cast<TagNode*>(list.next)->value, __FILE__, __LINE__);
            // Counting restarts after the set-up, so allocation 1 is the operation's first and not
            // one made by add.
            gAllocCalls = 0;
            gFailAt = failAt;
            const TAVI_RESULT r = c.run(list, other);
            // Switched off before any clean-up or check, so nothing outside the operation can
            // fail.
            gFailAt = 0;
            const bool injected = gAllocCalls >= failAt;
            // The baseline was taken while `other` was empty, so whatever the operation left there
            // must go before the bytes are compared.
            ASSERT_EQ(RESULT_OK, other.releaseTags());
            if (!injected) {
                EXPECT_EQ(RESULT_OK, r);
                EXPECT_EQ(c.allocations + 1, failAt) << "allocations made";
                ASSERT_EQ(RESULT_OK, list.releaseTags());
                break;
            }
            EXPECT_EQ(RESULT_OUT_OF_MEMORY, r);
            EXPECT_EQ(1, count(list));
            TagNode* title = static_cast<TagNode*>(list.next);
            if (failAt == c.lossAt) {
                EXPECT_EQ(nullptr, title->value);
                EXPECT_EQ(0u, title->valueLength);
                // "old" was stored as new text in 4 bytes, and exactly that block is gone; the
                // node and its name are still held.
                EXPECT_EQ(baseline - titleStorage, pool.bytesInUse);
            } else {
                EXPECT_EQ("old", std::string(static_cast<char*>(title->value), title->valueLength));
                // The bytes are back at the baseline, so the parts of a half-built tag were given
                // back.
                EXPECT_EQ(baseline, pool.bytesInUse);
            }
            ASSERT_EQ(RESULT_OK, list.releaseTags());
            ASSERT_EQ(0, pool.bytesInUse);
        }
    }
}

}  // namespace
