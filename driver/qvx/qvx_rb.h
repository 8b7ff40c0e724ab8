// An intrusive red-black tree with parent links, shared by the pending matches of a scan module and
// the entries of the named tables. The caller finds the place of a new node with its own compare
// (qvx_rb_find_link), links it there and lets qvx_rb_insert_color restore the balance.
#pragma once

#include <cstdint>

struct qvx_rbnode {
    qvx_rbnode* left;
    qvx_rbnode* right;
    qvx_rbnode* parent;
    uint32_t red; // 1 red, 0 black
};

struct qvx_rbroot {
    qvx_rbnode* node;
};

// Balances the tree after `n` was linked as a red leaf below its parent.
void qvx_rb_insert_color(qvx_rbroot* root, qvx_rbnode* n);
// Unlinks `n` and balances the tree.
void qvx_rb_erase(qvx_rbroot* root, qvx_rbnode* n);
// The leftmost (dir < 0) or rightmost node, or null.
qvx_rbnode* qvx_rb_minmax(const qvx_rbroot* root, int dir);
// The in-order successor, or null.
qvx_rbnode* qvx_rb_next(const qvx_rbnode* n);

// Inserts `n` under the order cmp(a, b) (< 0, 0, > 0). Returns the node already in the tree that
// compares equal (and leaves `n` out), or null after inserting `n`.
template <typename Cmp>
qvx_rbnode* qvx_rb_insert(qvx_rbroot* root, qvx_rbnode* n, Cmp cmp)
{
    qvx_rbnode* parent = nullptr;
    qvx_rbnode** link = &root->node;
    while (*link) {
        parent = *link;
        int c = cmp(n, parent);
        if (c == 0)
            return parent;
        link = c < 0 ? &parent->left : &parent->right;
    }
    n->left = n->right = nullptr;
    n->parent = parent;
    n->red = 1;
    *link = n;
    qvx_rb_insert_color(root, n);
    return nullptr;
}

// The node for which key_cmp(node) == 0 (key_cmp gives the key's order against the node), or null.
template <typename KeyCmp>
qvx_rbnode* qvx_rb_find(const qvx_rbroot* root, KeyCmp key_cmp)
{
    qvx_rbnode* n = root->node;
    while (n) {
        int c = key_cmp(n);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}
