// Tags and tag lists: the named metadata items of a stream or a disc.
//
// A tag list (TAVI::Metadata) holds its tags in the order they were added
// and remembers per tag whether it changed since a reader last fetched it,
// so that a host can poll a running stream for new titles. Every name and
// value is a copy in TAVI::gGlobal's pool.
//
// Life cycle: a list is either held by value inside another object (a file
// kind), which calls releaseTags before it is destroyed, or created on its
// own with Metadata::create and given back with release. Destructors free
// nothing.
//
// No lock: a list is written by the thread that reads its file and read by
// the host; callers keep the two apart.
#ifndef TAVI_METADATA_H
#define TAVI_METADATA_H

#include "tavi_list.h"

// Where a tag came from. The host defines the full enumeration; the library
// uses these and stores any other value unchanged.
enum TAVI_TAGTYPE : int {
    TAVI_TAGTYPE_ICY = 4,   // "icy-" response headers and in-band stream titles
    TAVI_TAGTYPE_ICE = 5,   // "ice-" response headers
    TAVI_TAGTYPE_CDDA = 9,  // a CD's table of contents
};

// How a tag's value reads. As above, other values pass through unchanged.
enum TAVI_TAGDATATYPE : int {
    TAVI_TAGDATATYPE_STRING = 3,  // text; a new tag's value gets one zero byte after its size
    TAVI_TAGDATATYPE_CDTOC = 7,   // the 1204-byte table-of-contents record
};

// What getTag fills for a reader. Shared with the host; field order and
// widths are fixed.
struct TAVI_TAG {
    TAVI_TAGTYPE type;
    TAVI_TAGDATATYPE dataType;
    char* name;                // the tag's own name: valid while the tag lives
    void* value;               // the tag's own value: valid until it is set again or freed
    unsigned int valueLength;  // bytes of value
    int updated;               // 1 when the tag had changed since the last fetch, else 0
};

namespace TAVI {

// One tag, a node of its list's ring. Read by the host engine: field order
// and widths are fixed.
class TAVI_EXPORT TagNode : public LinkedListNode {
public:
    // Unlinked, empty (no name, no value), updated, not unique.
    TagNode()
        : type(static_cast<TAVI_TAGTYPE>(0)),
          dataType(static_cast<TAVI_TAGDATATYPE>(0)),
          name(nullptr),
          value(nullptr),
          valueLength(0),
          updated(true),
          unique(false) {}
    // A copy would share the pool copies of name and value.
    TagNode(const TagNode&) = delete;
    TagNode& operator=(const TagNode&) = delete;

    // Fills a new (empty) node: pool copies of `name` and of `size` bytes of
    // `value` (zero-filled, one byte longer for TAVI_TAGDATATYPE_STRING, so
    // text is terminated); updated, not unique. `value` may be null only
    // when size is 0. Called by whoever builds the node, before it is linked.
    // RESULT_OK; RESULT_INVALID_PARAM for a null name, a negative size or a
    // null value with a size (node untouched); RESULT_OUT_OF_MEMORY when a
    // copy cannot be had (the copies made so far stay in the node for
    // release to return).
    TAVI_NODISCARD TAVI_RESULT init(TAVI_TAGTYPE type, const char* name, const void* value, int size,
                                    TAVI_TAGDATATYPE dataType);
    // Sets the value again: an equal value is kept as it is, another one
    // replaces it with an exact-size pool copy (no extra zero byte). Either
    // way the tag counts as updated. Called by the list's writer.
    // RESULT_OK; RESULT_INVALID_PARAM for a negative size or a null value
    // with a size (tag untouched); RESULT_OUT_OF_MEMORY when the copy cannot
    // be had (the tag is left with no value: null, length 0).
    TAVI_NODISCARD TAVI_RESULT update(const void* value, int size);
    // Returns the name, the value and the node itself to the pool; the node
    // must have been allocated there and must be unlinked. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT release();

    TAVI_TAGTYPE type;
    TAVI_TAGDATATYPE dataType;
    char* name;                // pool copy; null only in an empty node
    void* value;               // pool copy, or null
    unsigned int valueLength;
    bool updated;              // new, or set again since a reader last fetched it
    bool unique;               // replaces a tag of the same name when lists merge
};

// A tag list: an empty tag heading the ring of its tags, which it owns. Its
// own tag fields are never used.
class TAVI_EXPORT Metadata : public TagNode {
public:
    Metadata() {}

    // A new empty list in TAVI::gGlobal's pool, owned by the caller until
    // release. RESULT_OK; RESULT_INVALID_PARAM for a null out pointer;
    // RESULT_OUT_OF_MEMORY (*list untouched).
    TAVI_NODISCARD static TAVI_RESULT create(Metadata** list);

    // Appends an unlinked node (pool-allocated, initialised) at the tail; the
    // list owns it from then on. RESULT_OK; RESULT_INVALID_PARAM for null,
    // for the list itself, for a node that is on a list or has no name.
    TAVI_NODISCARD TAVI_RESULT addTag(TagNode* node);
    // With `unique` false appends a new tag. With `unique` true the first tag
    // of this name (exact comparison) and type is set again (update) and
    // marked unique, keeping its data type; only when there is none is a new
    // unique tag appended. RESULT_OK; RESULT_INVALID_PARAM as TagNode::init
    // (list unchanged); RESULT_OUT_OF_MEMORY (no tag added, nothing leaked;
    // a refreshed tag is left as TagNode::update leaves it).
    TAVI_NODISCARD TAVI_RESULT addTag(TAVI_TAGTYPE type, const char* name, const void* value, int size,
                                      TAVI_TAGDATATYPE dataType, bool unique);
    // Counts all tags and the updated ones; a null pointer is skipped.
    // RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT getNumTags(int* numTags, int* numUpdated);
    // index < 0: the first updated tag (of this name when name is not null);
    // index >= 0: the index-th tag of this name, or of the list when name is
    // null. Fills *tag (pointers into the tag itself, valid as TAVI_TAG says)
    // and clears the tag's updated flag. Called by the host while no writer
    // runs. RESULT_OK; RESULT_TAG_NOT_FOUND (*tag untouched);
    // RESULT_INVALID_PARAM for a null record.
    TAVI_NODISCARD TAVI_RESULT getTag(const char* name, int index, TAVI_TAG* tag);
    // Moves every tag of `other` here in order. A unique tag whose name (of
    // any type) is already here sets that tag again with its value and is
    // freed; every other tag is appended with its flags. `other` ends empty
    // and stays the caller's. RESULT_OK; RESULT_INVALID_PARAM for null or for
    // the list itself (nothing moves).
    TAVI_NODISCARD TAVI_RESULT add(Metadata* other);
    // Unlinks and frees every tag; the list object stays, empty. For lists
    // held by value, before their owner is destroyed. RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT releaseTags();
    // releaseTags, then returns the list object to the pool: only for a list
    // from create (or allocated in the pool by the caller). RESULT_OK.
    TAVI_NODISCARD TAVI_RESULT release();
};

}  // namespace TAVI

#endif
