// The intrusive circular doubly linked list that files, file threads, tags
// and the codec description derive from.
#ifndef TAVI_LIST_H
#define TAVI_LIST_H

#include "tavi_result.h"

namespace TAVI {

// A node, or the head of a list (a head is a node of the same class).
// An empty list and an unlinked node link to themselves. No lock: the owner
// of a list serialises every change to it.
class TAVI_EXPORT LinkedListNode {
public:
    LinkedListNode() : next(this), prev(this), data(nullptr), priority(-1) {}
    // Does nothing else: nodes living in pool memory are given back by
    // their owner's release, never by a destructor.
    virtual ~LinkedListNode() {}

    // Links this (unlinked) node directly after `head`.
    void addAfter(LinkedListNode* head) {
        prev = head;
        next = head->next;
        head->next->prev = this;
        head->next = this;
    }
    // Unlinks the node and returns it to the unlinked state.
    void removeNode() {
        prev->next = next;
        next->prev = prev;
        next = this;
        prev = this;
        data = nullptr;
        priority = -1;
    }
    bool isEmpty() const { return next == this; }

    LinkedListNode* next;
    LinkedListNode* prev;
    void* data;     // null everywhere in this library
    int priority;   // -1 everywhere in this library
};

}  // namespace TAVI

#endif
