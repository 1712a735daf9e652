#pragma once
// Intrusive doubly linked lists: an object that can be in a list derives
// from IListNode; the list keeps its first and last node and a count.
#include <cstdint>

namespace Vok {

struct IListNode {
    IListNode *prev = nullptr; // null while not in a list (or first)
    IListNode *next = nullptr; // null while not in a list (or last)
};

class IList {
public:
    IListNode *First() const { return first_; }
    IListNode *Last() const { return last_; }
    int32_t Count() const { return count_; }

    // Links node at the end. The node must not be in a list.
    void AddTail(IListNode *node) {
        node->next = nullptr;
        node->prev = last_;
        if (last_) last_->next = node;
        else first_ = node;
        last_ = node;
        ++count_;
    }
    // Unlinks node, which must be in this list, and clears its links.
    void Remove(IListNode *node) {
        if (node->prev) node->prev->next = node->next;
        else first_ = node->next;
        if (node->next) node->next->prev = node->prev;
        else last_ = node->prev;
        node->prev = node->next = nullptr;
        --count_;
    }
    // Unlinks every node.
    void Clear() {
        while (first_) Remove(first_);
    }

private:
    IListNode *first_ = nullptr;
    IListNode *last_ = nullptr;
    int32_t count_ = 0;
};

} // namespace Vok
