// Network hooks: interface table, stack packets, the hook functions, the interface-table ioctl and
// frame injection.
#include "driver/core/core_neti.h"

#include <atomic>

#include "common/byteorder.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_trace.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

gf_neti_stack gf_neti_stack_g;

using qv::load_be16;
using qv::load_be32;
using qv::load_be64;
using qv::store_be16;
using qv::store_be32;
using qv::store_be64;

namespace {

// The rule of the interface table: every write happens under the table lock. Readers outside it (the
// packet path, the pulse, an SSL re-run, the inject ioctl) reach a row only through a size published
// with release after the row was filled, read with acquire; a row's id, domain and buffer pointers
// never change once published, and every field that does change afterwards (the physical id, name
// and address bytes, their lengths, the MTU) is written and read as a relaxed atomic. The lock alone
// guards g_dev_index, g_dev_full_told and every row's hnext and gone.
gf_dev g_devs[GF_DEV_MAX];
std::atomic<uint32_t> g_dev_size{1};    // next free row
uint32_t g_dev_index[GF_DEV_BUCKETS];   // first row of each bucket, by the stack's interface id
bool g_dev_full_told;                   // the full table was reported
gf_spinlock g_dev_lock;
bool g_dev_lock_ready;
bool g_hook_in, g_hook_out;

const uint8_t kZeroEth[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};

// ---------------------------------------------------------------------------------------------------
// Stack packets

sol_pkt* as_sol(gf_pkt* p) { return reinterpret_cast<sol_pkt*>(p); }

int sol_get_frame_header(gf_pkt* p, const uint8_t** frame, uint32_t* link_len, uint16_t* type)
{
    sol_pkt* sp = as_sol(p);
    *link_len = 14;
    if (sp->first && sp->net_hdr - sp->first->base >= 14) {
        uint16_t t = load_be16(sp->net_hdr - 2);
        if (t == 0x0800 || t == 0x0806 || t == 0x86DD) {
            *frame = sp->net_hdr - 14;
            *type = t;
            return 0;
        }
    }
    *frame = kZeroEth;
    *type = 0x0800;
    return 0;
}

uint32_t sol_get_length(gf_pkt* p)
{
    return as_sol(p)->length;
}

int sol_read_start(gf_pkt* p)
{
    sol_pkt* sp = as_sol(p);
    if (sp->reading)
        return GF_ERR_BUSY;
    sp->reading = 1;
    sp->cur = sp->first;
    sp->pos = sp->net_hdr;
    return 0;
}

int sol_read(gf_pkt* p, const uint8_t** data, uint32_t* len)
{
    sol_pkt* sp = as_sol(p);
    // Empty data blocks give no piece; a block of another kind ends the packet.
    while (sp->reading && sp->cur && sp->cur->type == GF_M_DATA) {
        gf_mblk* mp = sp->cur;
        uint8_t* from = sp->pos ? sp->pos : mp->rptr;
        sp->cur = mp->cont;
        sp->pos = nullptr;
        if (from < mp->wptr) {
            *data = from;
            *len = uint32_t(mp->wptr - from);
            return 0;
        }
    }
    return GF_ERR_ITER_DONE;
}

void sol_read_end(gf_pkt* p)
{
    sol_pkt* sp = as_sol(p);
    sp->reading = 0;
    sp->cur = nullptr;
    sp->pos = nullptr;
}

uint16_t sol_get_valid_checksum(gf_pkt*, int)
{
    return 0xFFFF;
}

int sol_is_checksum_verified(gf_pkt* p)
{
    return as_sol(p)->csum_partial ? 1 : 0;
}

// Only within the block that holds the network header: a change never spans blocks.
uint8_t* sol_write_at(gf_pkt* p, uint32_t off, uint32_t len)
{
    sol_pkt* sp = as_sol(p);
    if (!sp->first || off > sp->length || len > sp->length - off ||
        len > uint32_t(sp->first->wptr - sp->net_hdr) - off)
        return nullptr;
    sp->rewritten = 1;
    return sp->net_hdr + off;
}

const gf_pkt_ops sol_pkt_ops = {
    sol_get_frame_header, sol_get_length, sol_read_start, sol_read, sol_read_end, sol_get_valid_checksum,
    sol_is_checksum_verified, nullptr, nullptr, nullptr, nullptr, sol_write_at,
};

// ---------------------------------------------------------------------------------------------------
// Interface table

// Table lock held. A row not yet published is filled plainly; a published one (the row of an
// interface that left, taken by a new one) keeps its id and pointers and gets the rest by atomics.
void fill_row(gf_dev* d, uint32_t id, uint64_t phy, const char* name, const uint8_t* mac, uint32_t mac_len,
              uint32_t mtu, bool published)
{
    char name_buf[GF_DEV_NAME] = {};
    gf_string_copy(name_buf, sizeof name_buf, name, sizeof name_buf);
    uint8_t mac_buf[GF_DEV_MAC] = {};
    gf_memmove(mac_buf, mac, mac_len);
    if (!published) {
        gf_memset(d, 0, sizeof *d);
        d->domain = &core_dom_sdh_object;
        d->id = id;
        d->name = d->name_buf;
        d->mac = d->mac_buf;
    }
    d->gone = 0;
    __atomic_store_n(&d->phy_id, phy, __ATOMIC_RELAXED);
    gf_dev_bytes_write(d->name_buf, name_buf, GF_DEV_NAME);
    gf_dev_bytes_write(d->mac_buf, mac_buf, GF_DEV_MAC);
    __atomic_store_n(&d->mac_len, mac_len, __ATOMIC_RELAXED);
    __atomic_store_n(&d->mac_len_read, mac_len, __ATOMIC_RELAXED);
    __atomic_store_n(&d->mtu, mtu, __ATOMIC_RELAXED);
}

uint32_t dev_bucket(uint64_t phy)
{
    return uint32_t((phy ^ (phy >> 10) ^ (phy >> 20)) % GF_DEV_BUCKETS);
}

gf_dev* find_locked(uint64_t phy)
{
    for (uint32_t i = g_dev_index[dev_bucket(phy)]; i; i = g_devs[i].hnext)
        if (g_devs[i].phy_id == phy && !g_devs[i].gone)
            return &g_devs[i];
    return nullptr;
}

void index_unlink(uint32_t row)
{
    for (uint32_t* p = &g_dev_index[dev_bucket(g_devs[row].phy_id)]; *p; p = &g_devs[*p].hnext)
        if (*p == row) {
            *p = g_devs[row].hnext;
            break;
        }
    g_devs[row].hnext = 0;
}

void index_link(uint32_t row)
{
    uint32_t& head = g_dev_index[dev_bucket(g_devs[row].phy_id)];
    g_devs[row].hnext = head;
    head = row;
}

// What the stack tells of an interface.
struct link_info {
    char name[GF_DEV_NAME];
    uint8_t mac[GF_DEV_MAC];
    uint32_t mac_len;
    uint32_t mtu;
};

void read_link(uint64_t phy, link_info* li)
{
    gf_memset(li, 0, sizeof *li);
    const gf_neti_stack& st = gf_neti_stack_g;
    if (st.get_ifname)
        st.get_ifname(phy, li->name, sizeof li->name);
    li->name[GF_DEV_NAME - 1] = 0;
    if (st.get_linkaddr && st.get_linkaddr(phy, li->mac, &li->mac_len) != 0)
        li->mac_len = 0;
    if (li->mac_len > GF_DEV_MAC)
        li->mac_len = GF_DEV_MAC;
    if (st.get_mtu)
        st.get_mtu(phy, &li->mtu);
}

// Table lock held: the row of a new interface, or null when the table is full.
gf_dev* add_locked(uint64_t phy, const link_info& li)
{
    uint32_t row = 0;
    const uint32_t size = g_dev_size.load(std::memory_order_relaxed);
    if (size < GF_DEV_MAX) {
        row = size;
    } else {
        // A full table takes back the row of an interface that has left the stack, so that
        // interfaces coming and going never leave new ones without a row.
        for (uint32_t i = 1; i < GF_DEV_MAX && !row; i++)
            if (g_devs[i].gone)
                row = i;
    }
    if (!row) {
        if (!g_dev_full_told)
            gf_warn("QVA: interface table full (%u interfaces): packets of %s and further new interfaces are "
                    "dropped\n",
                    unsigned(GF_DEV_MAX - 1), li.name);
        g_dev_full_told = true;
        return nullptr;
    }
    gf_dev* d = &g_devs[row];
    if (row < size)
        index_unlink(row);
    fill_row(d, row, phy, li.name, li.mac, li.mac_len, li.mtu, row < size);
    index_link(row);
    if (row == size)
        g_dev_size.store(size + 1, std::memory_order_release);
    QVA_TRACE(3, "net.packet", "add dev[%d] %s mtu=%u %x:%x:%x:%x:%x:%x len=%u", int(row), d->name, li.mtu,
              li.mac[0], li.mac[1], li.mac[2], li.mac[3], li.mac[4], li.mac[5], li.mac_len);
    return d;
}

gf_dev* add_dev(uint64_t phy)
{
    link_info li;
    read_link(phy, &li);
    gf_spin_lock(&g_dev_lock);
    gf_dev* d = find_locked(phy);
    if (!d)
        d = add_locked(phy, li);
    gf_spin_unlock(&g_dev_lock);
    return d;
}

int interfaces_ioctl(const qva_ioctl_args* a)
{
    return gf_dev_get_interfaces_ioctl(a->dom, a->out, a->out_len, QVA_COPY_TO_USER, a->produced);
}

void fill_info(gf_dev_info* e, const gf_dev* d)
{
    gf_memset(e, 0, sizeof *e);
    e->id = d->id;
    uint32_t n = gf_dev_mac_len(d);
    n = n <= 8 ? n : 8;
    gf_dev_bytes_read(e->mac, d->mac, n);
    e->mac_len = n;
    char name[GF_DEV_NAME];
    gf_dev_bytes_read(name, d->name, GF_DEV_NAME);
    name[GF_DEV_NAME - 1] = 0;
    gf_string_copy(e->name, sizeof e->name, name, GF_DEV_NAME);
    e->mtu = __atomic_load_n(&d->mtu, __ATOMIC_RELAXED);
}

} // namespace

// ---------------------------------------------------------------------------------------------------

void sol_pkt_init(sol_pkt* sp, gf_mblk* mp, uint8_t* net_hdr)
{
    gf_memset(sp, 0, sizeof *sp);
    sp->pkt.ops = sol_pkt_ops;
    sp->net_hdr = net_hdr;
    for (; mp; mp = mp->cont) {
        if (mp->type != GF_M_DATA)
            return;
        if (!sp->first) {
            if (net_hdr >= mp->base && net_hdr <= mp->wptr && net_hdr >= mp->rptr) {
                sp->first = mp;
                sp->length = uint32_t(mp->wptr - net_hdr);
            }
        } else {
            sp->length += uint32_t(mp->wptr - mp->rptr);
        }
    }
}

int gf_dev_table_init()
{
    gf_memset(g_devs, 0, sizeof g_devs);
    gf_memset(g_dev_index, 0, sizeof g_dev_index);
    g_dev_size.store(1, std::memory_order_release);
    g_dev_full_told = false;
    if (!g_dev_lock_ready) {
        int rc = gf_spinlock_init(&g_dev_lock, 0);
        if (rc != 0)
            return rc;
        g_dev_lock_ready = true;
    }
    return 0;
}

void gf_dev_table_exit()
{
    if (g_dev_lock_ready)
        gf_spinlock_clear(&g_dev_lock);
    g_dev_lock_ready = false;
    g_dev_size.store(1, std::memory_order_release);
}

gf_dev* gf_dev_find_or_add(uint64_t phy)
{
    if (!g_dev_lock_ready)
        return nullptr;
    gf_spin_lock(&g_dev_lock);
    gf_dev* d = find_locked(phy);
    gf_spin_unlock(&g_dev_lock);
    return d ? d : add_dev(phy);
}

gf_dev* gf_dev_get(uint32_t id)
{
    if (id == 0 || id >= g_dev_size.load(std::memory_order_acquire) || id >= GF_DEV_MAX)
        return nullptr;
    return &g_devs[id];
}

uint32_t gf_dev_mac_len(const gf_dev* d)
{
    return __atomic_load_n(&d->mac_len, __ATOMIC_RELAXED);
}

void gf_dev_bytes_read(void* dst, const void* src, uint32_t n)
{
    auto* out = static_cast<uint8_t*>(dst);
    auto* in = static_cast<uint8_t*>(const_cast<void*>(src));
    for (uint32_t i = 0; i < n; ++i)
        out[i] = std::atomic_ref<uint8_t>(in[i]).load(std::memory_order_relaxed);
}

void gf_dev_bytes_write(void* dst, const void* src, uint32_t n)
{
    auto* out = static_cast<uint8_t*>(dst);
    auto* in = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n; ++i)
        std::atomic_ref<uint8_t>(out[i]).store(in[i], std::memory_order_relaxed);
}

gf_dev* gf_dev_refresh(uint64_t phy)
{
    if (!g_dev_lock_ready)
        return nullptr;
    link_info li;
    read_link(phy, &li);
    gf_spin_lock(&g_dev_lock);
    gf_dev* d = find_locked(phy);
    if (d) {
        // In place: the row and its device id stay with the interface, so the configuration's rows
        // and the rules' interface masks keep applying. Packets read these fields without the lock;
        // the name keeps its final NUL and the address its length, so a read during the update
        // sees old and new bytes at worst.
        gf_dev_bytes_write(d->name_buf, li.name, GF_DEV_NAME - 1);
        if (li.mac_len == gf_dev_mac_len(d))
            gf_dev_bytes_write(d->mac_buf, li.mac, li.mac_len);
        else if (li.mac_len)
            QVA_TRACE(2, "net.packet", "dev[%d] %s: link address length %u, kept %u", int(d->id), d->name,
                      li.mac_len, d->mac_len);
        __atomic_store_n(&d->mtu, li.mtu, __ATOMIC_RELAXED);
        QVA_TRACE(3, "net.packet", "update dev[%d] %s mtu=%u", int(d->id), d->name, li.mtu);
    } else {
        d = add_locked(phy, li);
    }
    gf_spin_unlock(&g_dev_lock);
    return d;
}

void gf_dev_forget(uint64_t phy)
{
    if (!g_dev_lock_ready)
        return;
    gf_spin_lock(&g_dev_lock);
    if (gf_dev* d = find_locked(phy))
        d->gone = 1;
    gf_spin_unlock(&g_dev_lock);
}

int gf_dev_get_info_for_id(gf_dev_info* entry, core_dom*, uint32_t id)
{
    if (!entry)
        return GF_ERR_INVAL;
    gf_dev* d = gf_dev_get(id);
    if (!d)
        return GF_ERR_NO_DEVICE;
    fill_info(entry, d);
    return 0;
}

int gf_dev_get_interfaces_ioctl(core_dom*, void* out, uint32_t len, uint32_t dir, uint32_t* produced)
{
    *produced = 0;
    if (len < 2)
        return 0;
    uint16_t n = 0;
    int rc = 0;
    gf_spin_lock(&g_dev_lock);
    for (uint32_t i = 1; i < g_dev_size.load(std::memory_order_relaxed); i++) {
        if (4 + uint64_t(GF_DEV_ENTRY_SIZE) * (n + 1) > len)
            break;
        gf_dev_info e;
        fill_info(&e, &g_devs[i]);
        rc = qva_copy_out(static_cast<uint8_t*>(out) + 4 + GF_DEV_ENTRY_SIZE * n, &e, sizeof e, dir);
        if (rc != 0)
            break;
        n++;
    }
    gf_spin_unlock(&g_dev_lock);
    if (rc != 0)
        return rc;
    rc = qva_copy_out(out, &n, sizeof n, dir);
    if (rc == 0)
        *produced = uint32_t(GF_DEV_ENTRY_SIZE) * n + (len >= 4 ? 4 : 2);
    return rc;
}

int gf_dev_inject(core_dom* dom, uint32_t dev_id, uint32_t flags, const uint8_t* link, uint32_t link_len,
                  const uint8_t* net, uint32_t net_len, const uint8_t* trans, uint32_t trans_len,
                  const uint8_t* data, uint32_t data_len)
{
    // IPv4 and IPv6 alike: a reset the filter owes an IPv6 connection goes out as an IPv4 one does.
    uint32_t version = net && net_len ? net[0] >> 4 : 0;
    if ((version != 4 || net_len < 20) && (version != 6 || net_len < 40))
        return GF_ERR_BAD_IP;
    core_config_hold hold;
    const qvx_config_header* conf = core_pkt_config_take(dom, &hold);
    bool tap = !conf || core_setting(conf, QVA_SET_TAPMODE);
    core_pkt_config_drop(&hold);
    if (tap) {
        QVA_TRACE(2, "net.packet", "do not inject tapmode packet");
        return 0;
    }
    gf_dev* d = gf_dev_get(dev_id);
    if (!d) {
        QVA_TRACE(2, "net.packet", "dev not found");
        return GF_ERR_NO_DEVICE;
    }
    uint32_t pad = 16 - (link_len % 16);
    uint32_t size = link_len + net_len + trans_len + data_len + pad;
    auto* block = static_cast<uint8_t*>(gf_alloc(size));
    if (!block)
        return GF_ERR_NOMEM;
    // The network header starts on a 16-byte boundary.
    uint8_t* nh = block + pad + link_len;
    uint8_t* lh = nh - link_len;
    gf_memmove(lh, link, link_len);
    if (!(flags & 1) && link_len >= 12)
        gf_memmove(lh, lh + 6, 6);
    gf_memmove(nh, net, net_len);
    if (trans_len)
        gf_memmove(nh + net_len, trans, trans_len);
    if (data_len)
        gf_memmove(nh + net_len + trans_len, data, data_len);
    int rc = GF_ERR_UNAVAIL;
    // The next hop of an IPv6 packet is its own destination, which the stack reads from the header.
    if (gf_neti_stack_g.inject)
        rc = gf_neti_stack_g.inject(__atomic_load_n(&d->phy_id, __ATOMIC_RELAXED), (flags & 1) ? 3 : 1, lh, link_len,
                                    net_len + trans_len + data_len, version == 4 ? load_be32(net + 16) : 0);
    QVA_TRACE(3, "net.packet", "injection rc=%d", rc);
    gf_free(block);
    // A frame the stack did not take is reported: its sender (a reset toward one end) says so.
    if (rc != 0)
        return rc <= GF_ERR_UNKNOWN && rc > GF_ERR_LAST ? rc : GF_ERR_UNAVAIL;
    return 0;
}

namespace {

int neti_judge(int direction, gf_hook_data* hd, const qvx_config_header* conf)
{
    if (!conf) {
        QVA_TRACE(3, "net.packet", "No configuration");
        return 0;
    }
    // Frames the module sent itself carry its mark and are not filtered again.
    if (hd->mark == GF_INJECT_MARK) {
        QVA_TRACE(3, "net.packet", "Boomerang packet");
        return 0;
    }
    gf_dev* dev = gf_dev_find_or_add(direction == GF_HOOK_IN ? hd->in_phy : hd->out_phy);
    if (!dev) {
        // A packet that cannot be judged as the filter judges its interface's does not pass.
        QVA_TRACE(2, "net.packet", "No interface");
        return core_setting(conf, QVA_SET_TAPMODE) ? 0 : -1;
    }
    sol_pkt sp;
    sol_pkt_init(&sp, hd->mp, hd->net_hdr);
    sp.csum_partial = hd->csum_partial;
    int verdict = core_pkt_hook(&sp.pkt, dev, direction, 0xFFFFFFFF);
    hd->rewritten = sp.rewritten;
    if (core_setting(conf, QVA_SET_TAPMODE)) {
        QVA_TRACE(3, "net.packet", "Tap mode");
        return 0;
    }
    switch (verdict) {
    case 0:
        QVA_TRACE(3, "net.packet", "Pass");
        return 0;
    case 1:
        return -1;
    case 2:
        QVA_TRACE(3, "net.packet", "Bypass");
        return 0;
    default:
        QVA_TRACE(2, "net.packet", "Unhandled verdict");
        return 0;
    }
}

} // namespace

int qva_neti_hook(int direction, gf_hook_data* hd)
{
    // One configuration from the first look to the verdict (core_pkt_hook holds the same one again).
    core_config_hold hold;
    const qvx_config_header* conf = core_pkt_config_take(&core_dom_sdh_object, &hold);
    int rc = neti_judge(direction, hd, conf);
    core_pkt_config_drop(&hold);
    return rc;
}

int qva_neti_hook_in(gf_hook_data* hd)
{
    return qva_neti_hook(GF_HOOK_IN, hd);
}

int qva_neti_hook_out(gf_hook_data* hd)
{
    return qva_neti_hook(GF_HOOK_OUT, hd);
}

int qva_neti_init()
{
    const gf_neti_stack& st = gf_neti_stack_g;
    int rc = gf_dev_table_init();
    if (rc != 0)
        return rc;
    rc = qva_ioctl_register(qva_ioctl_fn(QVA_IOCTL_GET_INTERFACES), QVA_NEEDS_OUT, interfaces_ioctl);
    if (rc == 0) {
        rc = qva_inject_init();
        if (rc != 0)
            qva_ioctl_unregister(qva_ioctl_fn(QVA_IOCTL_GET_INTERFACES), interfaces_ioctl);
    }
    if (rc != 0) {
        gf_dev_table_exit();
        return rc;
    }
    if (!st.hook_register) {
        // No stack to hook into: the module serves its devices only.
        return 0;
    }
    if (st.phy_next)
        for (uint64_t phy = st.phy_next(0); phy; phy = st.phy_next(phy))
            gf_dev_find_or_add(phy);
    if (st.hook_register(GF_HOOK_IN, qva_neti_hook_in) != 0) {
        gf_warn("register_hook in  failed\n");
        qva_neti_exit();
        return -1;
    }
    g_hook_in = true;
    if (st.hook_register(GF_HOOK_OUT, qva_neti_hook_out) != 0) {
        gf_warn("register_hook out  failed\n");
        qva_neti_exit();
        return -1;
    }
    g_hook_out = true;
    return 0;
}

std::atomic<bool> gf_neti_ip_only_g;

int qva_neti_exit()
{
    const gf_neti_stack& st = gf_neti_stack_g;
    // The stack takes a hook away only once no call of it runs any more; a hook it cannot take away
    // keeps everything it may use, and the protocol is not released.
    if (g_hook_in && st.hook_unregister && st.hook_unregister(GF_HOOK_IN) != 0)
        gf_warn("unregister_phyin failed\n");
    else
        g_hook_in = false;
    if (g_hook_out && st.hook_unregister && st.hook_unregister(GF_HOOK_OUT) != 0)
        gf_warn("unregister_phyout failed\n");
    else
        g_hook_out = false;
    if (g_hook_in || g_hook_out) {
        // Both hooks stay, or the direction already taken away would pass its packets unjudged
        // while the module goes on.
        if (!g_hook_in && st.hook_register && st.hook_register(GF_HOOK_IN, qva_neti_hook_in) == 0)
            g_hook_in = true;
        if (!g_hook_out && st.hook_register && st.hook_register(GF_HOOK_OUT, qva_neti_hook_out) == 0)
            g_hook_out = true;
        gf_warn("net_release failed\n");
        return 16; // EBUSY
    }
    // The pulse reads the table from its timer: it stops before the table goes (the verifier's own
    // exit later finds it stopped).
    coord_exit();
    qva_inject_exit();
    qva_ioctl_unregister(qva_ioctl_fn(QVA_IOCTL_GET_INTERFACES), interfaces_ioctl);
    gf_dev_table_exit();
    return 0;
}
