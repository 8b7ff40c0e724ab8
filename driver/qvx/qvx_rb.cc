// Red-black tree balancing (the classic insert and delete fix-ups over parent links).
#include "driver/qvx/qvx_rb.h"

namespace {

inline bool is_red(const qvx_rbnode* n) { return n && n->red; }

void rotate_left(qvx_rbroot* root, qvx_rbnode* x)
{
    qvx_rbnode* y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        root->node = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(qvx_rbroot* root, qvx_rbnode* x)
{
    qvx_rbnode* y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        root->node = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Puts `v` in the place of `u` below u's parent.
void transplant(qvx_rbroot* root, qvx_rbnode* u, qvx_rbnode* v)
{
    if (!u->parent)
        root->node = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    if (v)
        v->parent = u->parent;
}

// Removes the extra black at x (possibly null), whose parent is `parent`.
void erase_color(qvx_rbroot* root, qvx_rbnode* x, qvx_rbnode* parent)
{
    while (x != root->node && !is_red(x)) {
        if (x == parent->left) {
            qvx_rbnode* w = parent->right;
            if (is_red(w)) {
                w->red = 0;
                parent->red = 1;
                rotate_left(root, parent);
                w = parent->right;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = 1;
                x = parent;
                parent = x->parent;
            } else {
                if (!is_red(w->right)) {
                    w->left->red = 0;
                    w->red = 1;
                    rotate_right(root, w);
                    w = parent->right;
                }
                w->red = parent->red;
                parent->red = 0;
                if (w->right)
                    w->right->red = 0;
                rotate_left(root, parent);
                x = root->node;
                break;
            }
        } else {
            qvx_rbnode* w = parent->left;
            if (is_red(w)) {
                w->red = 0;
                parent->red = 1;
                rotate_right(root, parent);
                w = parent->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = 1;
                x = parent;
                parent = x->parent;
            } else {
                if (!is_red(w->left)) {
                    w->right->red = 0;
                    w->red = 1;
                    rotate_left(root, w);
                    w = parent->left;
                }
                w->red = parent->red;
                parent->red = 0;
                if (w->left)
                    w->left->red = 0;
                rotate_right(root, parent);
                x = root->node;
                break;
            }
        }
    }
    if (x)
        x->red = 0;
}

} // namespace

void qvx_rb_insert_color(qvx_rbroot* root, qvx_rbnode* n)
{
    while (is_red(n->parent)) {
        qvx_rbnode* p = n->parent;
        qvx_rbnode* g = p->parent;
        if (p == g->left) {
            qvx_rbnode* u = g->right;
            if (is_red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                n = g;
                continue;
            }
            if (n == p->right) {
                n = p;
                rotate_left(root, n);
                p = n->parent;
            }
            p->red = 0;
            g->red = 1;
            rotate_right(root, g);
        } else {
            qvx_rbnode* u = g->left;
            if (is_red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                n = g;
                continue;
            }
            if (n == p->left) {
                n = p;
                rotate_right(root, n);
                p = n->parent;
            }
            p->red = 0;
            g->red = 1;
            rotate_left(root, g);
        }
    }
    root->node->red = 0;
}

void qvx_rb_erase(qvx_rbroot* root, qvx_rbnode* z)
{
    qvx_rbnode* x;
    qvx_rbnode* x_parent;
    uint32_t removed_red = z->red;
    if (!z->left) {
        x = z->right;
        x_parent = z->parent;
        transplant(root, z, z->right);
    } else if (!z->right) {
        x = z->left;
        x_parent = z->parent;
        transplant(root, z, z->left);
    } else {
        qvx_rbnode* y = z->right;
        while (y->left)
            y = y->left;
        removed_red = y->red;
        x = y->right;
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            transplant(root, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(root, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->red = z->red;
    }
    z->left = z->right = z->parent = nullptr;
    if (!removed_red)
        erase_color(root, x, x_parent);
}

qvx_rbnode* qvx_rb_minmax(const qvx_rbroot* root, int dir)
{
    qvx_rbnode* n = root->node;
    if (!n)
        return nullptr;
    if (dir < 0)
        while (n->left)
            n = n->left;
    else
        while (n->right)
            n = n->right;
    return n;
}

qvx_rbnode* qvx_rb_next(const qvx_rbnode* n)
{
    if (n->right) {
        n = n->right;
        while (n->left)
            n = n->left;
        return const_cast<qvx_rbnode*>(n);
    }
    const qvx_rbnode* p = n->parent;
    while (p && n == p->right) {
        n = p;
        p = p->parent;
    }
    return const_cast<qvx_rbnode*>(p);
}
