// tavi_metadata: tags and tag lists.
//
// Divisions, in order:
//   1. Tags: init, update, release.
//   2. Lists: create, adding, counting and fetching, merging, release.
//
// Every walk that unlinks or frees the node in hand reads its successor
// first: an unlinked node links to itself, so stepping on from it would
// never reach the head again.
#include "tavi_metadata.h"

#include <new>

#include "tavi_internal.h"
#include "tavi_string.h"

namespace TAVI {

namespace {

const char kModule[] = "tavi_metadata";

// Arguments every operation that stores a value checks before touching
// anything.
inline bool validValue(const void* value, int size) { return size >= 0 && (value || size == 0); }

inline bool sameValue(const void* stored, unsigned int storedLength, const void* value, int size) {
    if (storedLength != static_cast<unsigned int>(size)) return false;
    return size == 0 || TAVI_memcmp(stored, value, size) == 0;
}

inline TagNode* tagOf(LinkedListNode* node) { return static_cast<TagNode*>(node); }

}  // namespace

// ---------------------------------------------------------------------------
// 1. Tags.

TAVI_RESULT TagNode::init(TAVI_TAGTYPE tagType, const char* tagName, const void* tagValue, int size,
                          TAVI_TAGDATATYPE tagDataType) {
    if (!tagName || !validValue(tagValue, size)) return RESULT_INVALID_PARAM;
    const bool text = tagDataType == TAVI_TAGDATATYPE_STRING;
    // No pool serves a block this large; the terminator would wrap the size.
    if (text && size == 0x7fffffff) return RESULT_OUT_OF_MEMORY;

    type = tagType;
    dataType = tagDataType;
    valueLength = 0;
    updated = true;
    unique = false;
    name = TAVI_strdup(tagName);
    if (!name) return RESULT_OUT_OF_MEMORY;
    value = poolCalloc(text ? size + 1 : size, kModule, __LINE__);
    if (!value) return RESULT_OUT_OF_MEMORY;
    if (size > 0) TAVI_memmove(value, tagValue, size);
    valueLength = static_cast<unsigned int>(size);
    return RESULT_OK;
}

TAVI_RESULT TagNode::update(const void* newValue, int size) {
    if (!validValue(newValue, size)) return RESULT_INVALID_PARAM;
    updated = true;
    // A stream repeats its title far more often than it changes it: an
    // equal value costs a comparison, not a reallocation.
    if (value && sameValue(value, valueLength, newValue, size)) return RESULT_OK;
    // The copy is made before the old value goes, so that a caller may pass
    // a part of the stored value itself.
    void* copy = poolAlloc(size, kModule, __LINE__);
    if (copy && size > 0) TAVI_memmove(copy, newValue, size);
    poolFree(value, kModule, __LINE__);
    value = copy;
    valueLength = copy ? static_cast<unsigned int>(size) : 0;
    return copy ? RESULT_OK : RESULT_OUT_OF_MEMORY;
}

TAVI_RESULT TagNode::release() {
    poolFree(name, kModule, __LINE__);
    poolFree(value, kModule, __LINE__);
    this->~TagNode();
    poolFree(this, kModule, __LINE__);
    return RESULT_OK;
}

// ---------------------------------------------------------------------------
// 2. Lists.

TAVI_RESULT Metadata::create(Metadata** list) {
    if (!list) return RESULT_INVALID_PARAM;
    void* memory = poolAlloc(sizeof(Metadata), kModule, __LINE__);
    if (!memory) return RESULT_OUT_OF_MEMORY;
    *list = new (memory) Metadata();
    return RESULT_OK;
}

TAVI_RESULT Metadata::addTag(TagNode* node) {
    // A node still on a ring would leave that ring pointing into this one.
    if (!node || node == this || node->next != node || !node->name) return RESULT_INVALID_PARAM;
    node->addAfter(prev);
    return RESULT_OK;
}

TAVI_RESULT Metadata::addTag(TAVI_TAGTYPE tagType, const char* tagName, const void* tagValue, int size,
                             TAVI_TAGDATATYPE tagDataType, bool isUnique) {
    if (!tagName || !validValue(tagValue, size)) return RESULT_INVALID_PARAM;
    if (isUnique) {
        for (LinkedListNode* n = next; n != this; n = n->next) {
            TagNode* tag = tagOf(n);
            if (tag->type != tagType || TAVI_strcmp(tag->name, tagName) != 0) continue;
            TAVI_RESULT result = tag->update(tagValue, size);
            tag->unique = true;
            return result;
        }
    }
    void* memory = poolAlloc(sizeof(TagNode), kModule, __LINE__);
    if (!memory) return RESULT_OUT_OF_MEMORY;
    TagNode* tag = new (memory) TagNode();
    TAVI_RESULT result = tag->init(tagType, tagName, tagValue, size, tagDataType);
    if (result != RESULT_OK) {
        (void)tag->release();  // always RESULT_OK; init's failure is the one to report
        return result;
    }
    tag->addAfter(prev);
    tag->unique = isUnique;
    return RESULT_OK;
}

TAVI_RESULT Metadata::getNumTags(int* numTags, int* numUpdated) {
    int all = 0;
    int changed = 0;
    for (LinkedListNode* n = next; n != this; n = n->next) {
        ++all;
        if (tagOf(n)->updated) ++changed;
    }
    if (numTags) *numTags = all;
    if (numUpdated) *numUpdated = changed;
    return RESULT_OK;
}

TAVI_RESULT Metadata::getTag(const char* tagName, int index, TAVI_TAG* record) {
    if (!record) return RESULT_INVALID_PARAM;
    TagNode* found = nullptr;
    int position = 0;
    for (LinkedListNode* n = next; n != this && !found; n = n->next) {
        TagNode* tag = tagOf(n);
        if (tagName && TAVI_strcmp(tag->name, tagName) != 0) continue;
        if (index < 0 ? tag->updated : position++ == index) found = tag;
    }
    if (!found) return RESULT_TAG_NOT_FOUND;
    record->type = found->type;
    record->dataType = found->dataType;
    record->name = found->name;
    record->value = found->value;
    record->valueLength = found->valueLength;
    record->updated = found->updated ? 1 : 0;
    found->updated = false;
    return RESULT_OK;
}

TAVI_RESULT Metadata::add(Metadata* other) {
    // Merging a list into itself would append each tag behind the walk and
    // never reach the head.
    if (!other || other == this) return RESULT_INVALID_PARAM;
    LinkedListNode* n = other->next;
    while (n != other) {
        LinkedListNode* following = n->next;
        TagNode* moved = tagOf(n);
        moved->removeNode();
        TagNode* match = nullptr;
        if (moved->unique) {
            for (LinkedListNode* m = next; m != this; m = m->next)
                if (TAVI_strcmp(tagOf(m)->name, moved->name) == 0) {
                    match = tagOf(m);
                    break;
                }
        }
        if (match) {
            // A failed copy leaves the target tag without a value, as a
            // failed update always does; the merge goes on.
            (void)match->update(moved->value, static_cast<int>(moved->valueLength));
            (void)moved->release();  // always RESULT_OK
        } else {
            moved->addAfter(prev);
        }
        n = following;
    }
    return RESULT_OK;
}

TAVI_RESULT Metadata::releaseTags() {
    LinkedListNode* n = next;
    while (n != this) {
        LinkedListNode* following = n->next;
        n->removeNode();
        (void)tagOf(n)->release();  // always RESULT_OK
        n = following;
    }
    return RESULT_OK;
}

TAVI_RESULT Metadata::release() {
    (void)releaseTags();  // always RESULT_OK
    this->~Metadata();
    poolFree(this, kModule, __LINE__);
    return RESULT_OK;
}

}  // namespace TAVI
