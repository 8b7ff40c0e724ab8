// The engine's containers and validators.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "agent/loginspect/engine/lorix.h"

namespace {
struct LorixHelpers : ::testing::Test {
    void SetUp() override { init_gfstdc(); }
    void TearDown() override { cleanup_gfstdc(); }
};
}  // namespace

TEST_F(LorixHelpers, IpAddresses) {
    struct Case {
        const char* text;
        int want;
        const char* addr;
        int prefix;
    } cases[] = {
        {"192.168.1.0/24", 2, "192.168.1.0", 24}, {"192.168.1.77/24", 2, "192.168.1.0", 24},
        {"10.0.0.1/33", 0, nullptr, 0},           {"any", 2, "0.0.0.0", 0},
        {"!10.0.0.0/8", 2, "10.0.0.0", 8},        {"10.0.0.1", 1, "10.0.0.1", 32},
        {"1.2.3", 0, nullptr, 0},                 {"300.1.1.1", 0, nullptr, 0},
        {"10.1.0.0/255.255.0.0", 2, "10.1.0.0", 16}, {"10.1.2.3/255.255.255.255", 2, "10.1.2.3", 32},
        {"0.0.0.0/0", 2, "0.0.0.0", 0},           {"host.example", 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        os_ip ip{};
        EXPECT_EQ(OS_IsValidIP(c.text, &ip), c.want) << c.text;
        EXPECT_STREQ(ip.ip, c.text);
        if (!c.addr) continue;
        char buf[INET_ADDRSTRLEN];
        in_addr a{ip.ip_address};
        EXPECT_STREQ(inet_ntop(AF_INET, &a, buf, sizeof buf), c.addr) << c.text;
        EXPECT_EQ(ntohl(ip.netmask), _netmasks[c.prefix]) << c.text;
    }
}

TEST_F(LorixHelpers, IpLists) {
    auto make = [](std::initializer_list<const char*> texts) {
        auto** list = static_cast<os_ip**>(_gf_calloc(texts.size() + 1, sizeof(os_ip*)));
        size_t i = 0;
        for (const char* t : texts) {
            list[i] = static_cast<os_ip*>(_gf_calloc(1, sizeof(os_ip)));
            EXPECT_NE(OS_IsValidIP(t, list[i++]), 0) << t;
        }
        return list;
    };
    os_ip** plain = make({"10.0.0.0/8", "192.168.1.5"});
    EXPECT_EQ(OS_IPFoundList("10.1.2.3", plain), 1);
    EXPECT_EQ(OS_IPFoundList("192.168.1.5", plain), 1);
    EXPECT_EQ(OS_IPFoundList("192.168.1.6", plain), 0);
    EXPECT_EQ(OS_IPFoundList("not-an-ip", plain), 0);
    os_ip** negated = make({"!10.0.0.0/8"});
    EXPECT_EQ(OS_IPFoundList("10.1.1.1", negated), 0);
    EXPECT_EQ(OS_IPFoundList("11.1.1.1", negated), 1);
}

TEST_F(LorixHelpers, TimeRanges) {
    struct Case {
        const char* range;
        std::vector<std::pair<const char*, int>> at;
    } cases[] = {
        {"22:00 - 06:00", {{"23:30", 1}, {"05:59", 1}, {"12:00", 0}, {"06:00", 0}}},
        {"9-17", {{"09:00", 1}, {"17:00", 1}, {"17:01", 0}}},
        {"1pm-2pm", {{"13:00", 1}, {"14:00", 1}, {"12:59", 0}}},
        // 12pm is noon and 12am midnight.
        {"12am - 12pm", {{"00:00", 1}, {"11:59", 1}, {"12:01", 0}}},
        {"12pm-1 pm", {{"12:30", 1}, {"00:30", 0}}},
        {"!08:00-18:00", {{"07:00", 1}, {"12:00", 0}}},
        // A negated range across midnight is the day part in between.
        {"!22:00-06:00", {{"12:00", 1}, {"23:00", 0}}},
    };
    for (const Case& c : cases) {
        char* r = OS_IsValidTime(c.range);
        ASSERT_NE(r, nullptr) << c.range;
        for (auto& [now, want] : c.at) EXPECT_EQ(OS_IsonTime(now, r), want) << c.range << " at " << now;
    }
    for (const char* bad : {"25:00-01:00", "13pm-2pm", "10:61-11:00", "10-", "abc", "10:00-11:00 x"})
        EXPECT_EQ(OS_IsValidTime(bad), nullptr) << bad;
}

TEST_F(LorixHelpers, DaySets) {
    char* d = OS_IsValidDay("mon, wed");
    ASSERT_NE(d, nullptr);
    for (int wd = 0; wd < 7; wd++) EXPECT_EQ(OS_IsonDay(wd, d), wd == 1 || wd == 3) << wd;
    d = OS_IsValidDay("  Weekends");
    for (int wd = 0; wd < 7; wd++) EXPECT_EQ(OS_IsonDay(wd, d), wd == 0 || wd == 6) << wd;
    d = OS_IsValidDay("!weekdays");
    for (int wd = 0; wd < 7; wd++) EXPECT_EQ(OS_IsonDay(wd, d), wd == 0 || wd == 6) << wd;
    EXPECT_EQ(OS_IsValidDay("funday"), nullptr);
    EXPECT_EQ(OS_IsValidDay("mon, funday"), nullptr);
    EXPECT_EQ(OS_IsValidDay(""), nullptr);
}

TEST_F(LorixHelpers, Containers) {
    OSHash* h = OSHash_Create();
    ASSERT_NE(h, nullptr);
    int one = 1, two = 2;
    EXPECT_EQ(OSHash_Add(h, "k", &one), 2);
    EXPECT_EQ(OSHash_Add(h, "k", &two), 1);
    EXPECT_EQ(OSHash_Get(h, "k"), &one);
    EXPECT_EQ(OSHash_Get(h, "x"), nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; i++) keys.push_back(std::to_string(i));
    for (std::string& k : keys) ASSERT_EQ(OSHash_Add(h, k.c_str(), &k), 2);
    EXPECT_EQ(*static_cast<std::string*>(OSHash_Get(h, "4321")), "4321");

    static int freed = 0;
    OSList* l = OSList_Create();
    OSList_SetMaxSize(l, 3);
    OSList_SetFreeDataPointer(l, [](void*) { freed++; });
    int v[4];
    for (int& x : v) EXPECT_EQ(OSList_AddData(l, &x), 1);
    EXPECT_EQ(l->currently_size, 3);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(l->first_node->data, &v[1]);
    EXPECT_EQ(OSList_GetLastNode(l)->data, &v[3]);
    EXPECT_EQ(OSList_GetPrevNode(l)->data, &v[2]);

    OSStore* st = OSStore_Create();
    for (const char* k : {"m", "c", "x", "c", "a"}) EXPECT_EQ(OSStore_Put(st, k, nullptr), 1);
    EXPECT_EQ(OSStore_GetPosition(st, "a"), 1);
    EXPECT_EQ(OSStore_GetPosition(st, "c"), 2);
    EXPECT_EQ(OSStore_GetPosition(st, "x"), 4);
    EXPECT_EQ(OSStore_GetPosition(st, "b"), 0);
}

TEST_F(LorixHelpers, TrackedAllocationReleasesEverything) {
    void* a = _gf_malloc(10);
    char* s = _gf_strdup("x");
    void* b = _gf_calloc(3, 4);
    FILE* f = _gf_fopen("/dev/null", "r");
    ASSERT_TRUE(a && s && b && f);
    EXPECT_EQ(gfstdc_alloc_count(), 3u);
    EXPECT_EQ(gfstdc_file_count(), 1u);
    // Many pointers: the table grows under them.
    std::vector<void*> many;
    for (int i = 0; i < 200; i++) many.push_back(_gf_malloc(8192));
    EXPECT_EQ(gfstdc_alloc_count(), 203u);
    a = _gf_realloc(a, 1000);
    EXPECT_EQ(gfstdc_alloc_count(), 203u);
    // A failed realloc keeps the old block, and keeps it tracked.
    gfstdc_fail_after = 1;
    EXPECT_EQ(_gf_realloc(b, 64), nullptr);
    EXPECT_EQ(gfstdc_alloc_count(), 203u);
    _gf_free(s);
    EXPECT_EQ(gfstdc_alloc_count(), 202u);
    cleanup_gfstdc();
    EXPECT_EQ(gfstdc_alloc_count(), 0u);
    EXPECT_EQ(gfstdc_file_count(), 0u);
}

TEST_F(LorixHelpers, TrackedAllocationOfManyBlocksFreedInAnyOrder) {
    // Blocks freed and reallocated out of the order they came in, across the table's growth:
    // the count follows, a block the map no longer holds is not counted again, and the end
    // releases the rest (the sanitizer sees a block freed twice or left behind).
    std::vector<void*> live;
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 5000; i++) live.push_back(_gf_malloc(1 + next() % 64));
        for (int i = 0; i < 2000; i++) {
            size_t at = next() % live.size();
            if (next() % 3 == 0) {
                live[at] = _gf_realloc(live[at], 1 + next() % 256);
                ASSERT_NE(live[at], nullptr);
            } else {
                _gf_free(live[at]);
                live[at] = live.back();
                live.pop_back();
            }
        }
        ASSERT_EQ(gfstdc_alloc_count(), live.size());
    }
    void* plain = malloc(8);
    void* moved = _gf_realloc(plain, 16);  // not tracked before; tracked now
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(gfstdc_alloc_count(), live.size() + 1);
    cleanup_gfstdc();
    EXPECT_EQ(gfstdc_alloc_count(), 0u);
}

TEST_F(LorixHelpers, ListIndexedByKey) {
    // Random additions (orders mostly rising), removals of any node, of the oldest and past the
    // bound, on a list of four buckets: from OSList_LastWithKey, the chain of each key holds
    // exactly the list's nodes of that key, newest first, and the list counts the neighbours
    // whose orders fall.
    OSList* l = OSList_Create();
    ASSERT_EQ(OSList_IndexByKey(l, 2), 1);
    EXPECT_EQ(OSList_IndexByKey(l, 2), 0);  // once
    OSList_SetMaxSize(l, 40);
    int v[1];
    uint32_t x = 99;
    auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
    long order = 0;
    for (int step = 0; step < 3000; step++) {
        uint32_t r = next() % 10;
        if (r < 6 || !l->first_node) {
            order += (next() % 20 == 0) ? -3 : static_cast<long>(next() % 3);
            ASSERT_EQ(OSList_AddKeyed(l, v, next() % 9, order), 1);
        } else if (r < 9) {
            OSListNode* n = l->last_node;
            for (uint32_t k = next() % static_cast<uint32_t>(l->currently_size); k; k--) n = n->prev;
            OSList_DeleteThisNode(l, n);
        } else {
            OSList_DeleteOldestNode(l);
        }
        int inverted = 0;
        for (OSListNode* n = l->first_node; n && n->next; n = n->next) inverted += n->next->order < n->order;
        ASSERT_EQ(l->inversions, inverted) << step;
        for (uint32_t key = 0; key < 9; key++) {
            std::vector<OSListNode*> want, got;
            for (OSListNode* n = l->last_node; n; n = n->prev)
                if (n->key == key) want.push_back(n);
            for (OSListNode* n = OSList_LastWithKey(l, key); n; n = n->prev_key) {
                ASSERT_EQ(n->key & 3, key & 3) << step;
                if (n->prev_key) {
                    ASSERT_EQ(n->prev_key->next_key, n) << step;
                }
                if (n->key == key) got.push_back(n);
            }
            ASSERT_EQ(got, want) << "step " << step << " key " << key;
        }
    }
    // Data without an order comes as the oldest could; an unindexed list has no chains.
    while (l->first_node) OSList_DeleteOldestNode(l);
    EXPECT_EQ(l->inversions, 0);
    OSList_AddKeyed(l, v, 1, 10);
    OSList_AddData(l, v);
    EXPECT_EQ(l->inversions, 1);
    EXPECT_EQ(OSList_LastWithKey(l, 0)->order, LONG_MIN);
    OSList* plain = OSList_Create();
    OSList_AddKeyed(plain, v, 5, 1);
    EXPECT_EQ(OSList_LastWithKey(plain, 5), nullptr);
    OSList_Free(l);
    OSList_Free(plain);
}
